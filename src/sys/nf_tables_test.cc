#include "sys/nf_tables.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/test_support.h"

namespace {

bool nft(const std::string& command) {
  return std::system(("nft " + command + " 2> /dev/null").c_str()) == 0;
}

// In a network namespace of its own, where no table exists yet: the answer
// before and after the table is made, for a table of the same name in
// another family, and after the delete. The exit status names the step
// that gave the wrong answer.
int askInNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return 10;
  if (inetTableExists("korvelin_split") != false) return 11;
  if (!nft("add table ip korvelin_split")) return 12;
  if (inetTableExists("korvelin_split") != false) return 13;
  if (!nft("add table inet korvelin_split")) return 14;
  if (inetTableExists("korvelin_split") != true) return 15;
  if (inetTableExists("korvelin") != false) return 16;
  if (!nft("delete table inet korvelin_split")) return 17;
  if (inetTableExists("korvelin_split") != false) return 18;
  return 0;
}

}  // namespace

TEST(NfTables, AsksTheKernelWhetherTheInetTableExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nft";
  EXPECT_EQ(runInChild(askInNamespace), 0);
}

TEST(NfTables, NamesTheKernelCannotHoldAreNotAsked) {
  EXPECT_EQ(inetTableExists(""), std::nullopt);
  EXPECT_EQ(inetTableExists(std::string(256, 'k')), std::nullopt);
}
