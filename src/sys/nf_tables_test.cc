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
  if (tableExists({NftFamily::inet, "korvelin_split"}) != false) return 11;
  if (!nft("add table ip korvelin_split")) return 12;
  if (tableExists({NftFamily::inet, "korvelin_split"}) != false) return 13;
  if (!nft("add table inet korvelin_split")) return 14;
  if (tableExists({NftFamily::inet, "korvelin_split"}) != true) return 15;
  if (tableExists({NftFamily::inet, "korvelin"}) != false) return 16;
  if (!nft("delete table inet korvelin_split")) return 17;
  if (tableExists({NftFamily::inet, "korvelin_split"}) != false) return 18;
  if (!nft("add table arp korvelin_guard")) return 19;
  if (tableExists({NftFamily::arp, "korvelin_guard"}) != true) return 20;
  if (tableExists({NftFamily::inet, "korvelin_guard"}) != false) return 21;
  return 0;
}

// Two tables of different families and one that is not there go in one
// run: the absent one must not fail the transaction for the others.
int deleteInNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return 10;
  if (!nft("add table inet korvelin_guard") || !nft("add table arp korvelin_guard")) return 11;
  deleteTables({{NftFamily::inet, "korvelin_guard"}, {NftFamily::arp, "korvelin_guard"},
                {NftFamily::inet, "korvelin_split"}});
  if (tableExists({NftFamily::inet, "korvelin_guard"}) != false) return 12;
  if (tableExists({NftFamily::arp, "korvelin_guard"}) != false) return 13;
  return 0;
}

}  // namespace

TEST(NfTables, DeletesTablesOfBothFamiliesTogether) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nft";
  EXPECT_EQ(runInChild(deleteInNamespace), 0);
}

TEST(NfTables, AsksTheKernelWhetherTheTableExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nft";
  EXPECT_EQ(runInChild(askInNamespace), 0);
}

TEST(NfTables, NamesTheKernelCannotHoldAreNotAsked) {
  EXPECT_EQ(tableExists({NftFamily::inet, ""}), std::nullopt);
  EXPECT_EQ(tableExists({NftFamily::inet, std::string(256, 'k')}), std::nullopt);
}
