#include "sys/nf_tables.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys/strings.h"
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

// What `nft -f -` prints of `script` (in `dir`), as nftScript words an error.
std::string toolError(const TempDir& dir, const std::string& script) {
  std::string path = dir.write("script.nft", script);
  std::string out;
  FILE* nftOut = ::popen(("nft -f - < " + path + " 2>&1").c_str(), "r");
  if (!nftOut) return "popen failed";
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, nftOut)) > 0;) out.append(buffer, n);
  ::pclose(nftOut);
  return "nft: " + std::string(trimSpace(out));
}

struct RefusedCase {
  const char* fault;
  std::string script;
};

// Scripts refused by the kernel or by nft itself, beside a table that holds
// a chain. Each must leave no trace (the table "fresh" of the first command
// is not made) and give the text that the tool gives for it on that state.
const std::vector<RefusedCase> kRefused = {
    {"the kernel refuses a later command of the transaction",
     "add table inet fresh\ncreate table inet korvelin_t\n"},
    {"the kernel refuses a chain of an unknown type",
     "add table inet fresh\nadd chain inet korvelin_t d { type nosuch hook input priority 0; }\n"},
    {"nft refuses an unknown word", "add table inet fresh\nadd tabel inet korvelin_t\n"},
    {"nft refuses an element of the wrong type",
     "add table inet fresh\nadd set inet korvelin_t s { type ipv4_addr; }\n"
     "add element inet korvelin_t s { ::1 }\n"},
};

int refusedInNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return 10;
  if (!nft("add table inet korvelin_t") || !nft("add chain inet korvelin_t c")) return 11;
  TempDir dir;
  int index = 20;
  for (const RefusedCase& c : kRefused) {
    auto loaded = nftScript(c.script);
    if (loaded) return index;
    if (tableExists({NftFamily::inet, "fresh"}) != false) return index + 1;
    if (loaded.error().message != toolError(dir, c.script)) {
      std::fprintf(stderr, "%s: %s\n", c.fault, loaded.error().message.c_str());
      return index + 2;
    }
    index += 3;
  }
  return 0;
}

// A script that nft accepts is loaded; a stand-in nft first on PATH is run
// instead, and its refusal is the error.
int standInNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return 10;
  if (!nftScript("add table inet korvelin_t\n")) return 11;
  if (tableExists({NftFamily::inet, "korvelin_t"}) != true) return 12;
  TempDir dir;
  writeWithMode(dir, "nft", "#!/bin/sh\ncat > /dev/null\necho 'refused by stand-in'\nexit 1\n", 0755);
  ::setenv("PATH", (dir.path() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  auto loaded = nftScript("add table inet korvelin_u\n");
  if (loaded || loaded.error().message != "nft: refused by stand-in") return 13;
  if (tableExists({NftFamily::inet, "korvelin_u"}) != false) return 14;
  return 0;
}

}  // namespace

TEST(NfTables, ARefusedScriptGivesTheToolsTextAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nft";
  EXPECT_EQ(runInChild(refusedInNamespace), 0);
}

TEST(NfTables, LoadsInProcessUnlessAnotherNftComesFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nft";
  EXPECT_EQ(runInChild(standInNamespace), 0);
}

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
