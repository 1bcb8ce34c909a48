/*
 * Checks the nft text that the ruleset functions build and how that text reaches the nft program.
 * The text tests compare whole strings, so a changed space, rule or rule order fails them. The
 * process tests put a shell script named nft in a temporary directory and point PATH there, then
 * read back the arguments and input the script saved, or the error made from its output. None of
 * them needs root or touches the kernel's tables.
 */
#include "split/ruleset.h"

#include <gtest/gtest.h>

#include "sys/nf_tables.h"
#include "testing/test_support.h"

namespace {

// The marks and the table name are written out instead of taken from the constants, so changing a
// constant shows up here as a failure.
const std::string kHead =
    "table inet korvelin_split {\n"
    "\tset addrs { type ipv4_addr; flags timeout; }\n"
    "\tset nets { type ipv4_addr; flags interval; auto-merge; }\n"
    "\tset addrs6 { type ipv6_addr; flags timeout; }\n"
    "\tset nets6 { type ipv6_addr; flags interval; auto-merge; }\n"
    "\tchain output {\n"
    "\t\ttype route hook output priority mangle; policy accept;\n"
    "\t\toifname \"lo\" return\n"
    "\t\tct mark 0x00003d17 meta mark set 0x0000ca6c return\n"
    "\t\tct state != new return\n"
    "\t\tip daddr @nets ct mark set 0x00003d17 meta mark set 0x0000ca6c return\n"
    "\t\tip daddr @addrs ct mark set 0x00003d17 meta mark set 0x0000ca6c return\n"
    "\t\tip6 daddr @nets6 ct mark set 0x00003d17 meta mark set 0x0000ca6c return\n"
    "\t\tip6 daddr @addrs6 ct mark set 0x00003d17 meta mark set 0x0000ca6c return\n";
// Starts with the brace that closes the output chain, so whatever a case puts between head and
// tail is that chain's last rule. That is why the cgroup line needs no "return".
const std::string kTail =
    "\t}\n"
    "\tchain prerouting {\n"
    "\t\ttype filter hook prerouting priority mangle; policy accept;\n"
    "\t\tct mark 0x00003d17 meta mark set 0x0000ca6c\n"
    "\t}\n"
    "\tchain postrouting {\n"
    "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
    "\t\tct mark 0x00003d17 oifname != \"korvelin\" masquerade\n"
    "\t}\n"
    "}\n";

TEST(Ruleset, TableTextByteForByte) {
  struct Case {
    const char* fault;
    std::string path;
    int level;
    // The whole expected line with its tabs and newline, or empty when the rule must be absent.
    std::string cgroupLine;
  } cases[] = {
      {.fault = "cgroup line wrong on the unified layout",
       .path = "korvelin-split",
       .level = 1,
       .cgroupLine = "\t\tsocket cgroupv2 level 1 \"korvelin-split\" "
                     "ct mark set 0x00003d17 meta mark set 0x0000ca6c\n"},
      {.fault = "cgroup line wrong on the hybrid layout",
       .path = "unified/korvelin-split",
       .level = 2,
       .cgroupLine = "\t\tsocket cgroupv2 level 2 \"unified/korvelin-split\" "
                     "ct mark set 0x00003d17 meta mark set 0x0000ca6c\n"},
      {.fault = "cgroup line without a path", .path = "", .level = 1, .cgroupLine = ""},
      {.fault = "quote or backslash not escaped",
       .path = "a\"b\\c\n",
       .level = 1,
       .cgroupLine = "\t\tsocket cgroupv2 level 1 \"a\\\"b\\\\c\\n\" "
                     "ct mark set 0x00003d17 meta mark set 0x0000ca6c\n"},
  };
  // The case without a path still passes level 1: the path alone decides whether the rule appears.
  for (const Case& c : cases)
    EXPECT_EQ(splitRuleset(c.path, c.level), kHead + c.cgroupLine + kTail) << c.fault;
}

TEST(Ruleset, ElementCommands) {
  EXPECT_EQ(addCommand("nets", {"10.0.0.0/8", "192.0.2.1"}, ""),
            "add element inet korvelin_split nets { 10.0.0.0/8, 192.0.2.1 }\n");
  // The timeout belongs to each element, so it is repeated after both addresses instead of
  // standing once for the command.
  EXPECT_EQ(
      addCommand("addrs", {"192.0.2.1", "192.0.2.2"}, "1h"),
      "add element inet korvelin_split addrs { 192.0.2.1 timeout 1h, 192.0.2.2 timeout 1h }\n");
  EXPECT_EQ(elements({"192.0.2.1"}, "1h"), "192.0.2.1 timeout 1h");
  EXPECT_EQ(elements({}, "1h"), "");
}

// nft keeps the running timeout of an element that is added again; only a
// delete and add restarts it, and the delete alone would fail the whole
// transaction for an element that has expired.
TEST(Ruleset, RefreshAddsDeletesAndAddsInOneScript) {
  // The delete names the bare addresses, while both adds carry the timeout.
  EXPECT_EQ(refreshCommand("addrs", {"192.0.2.1", "192.0.2.2"}, "1h"),
            "add element inet korvelin_split addrs { 192.0.2.1 timeout 1h, 192.0.2.2 timeout 1h }\n"
            "delete element inet korvelin_split addrs { 192.0.2.1, 192.0.2.2 }\n"
            "add element inet korvelin_split addrs { 192.0.2.1 timeout 1h, 192.0.2.2 timeout 1h }\n");
}

// A stand-in for nft that keeps its arguments and input beside itself and
// reads its whole input before it answers, as nft does.
void fakeNft(const TempDir& dir, const std::string& answer) {
  writeWithMode(dir, "nft",
                "#!/bin/sh\n"
                "/bin/cat > \"${0%/*}/input\"\n"
                "echo \"$@\" > \"${0%/*}/args\"\n" +
                    answer,
                0755);
}

TEST(Ruleset, ScriptGoesToNftOnItsInput) {
  TempDir dir;
  fakeNft(dir, "exit 0\n");
  PathOverride path(dir.path());
  ASSERT_TRUE(nftAdd("nets", {"10.0.0.0/8", "192.0.2.1"}));
  EXPECT_EQ(*readFile(dir.file("args")), "-f -\n");
  EXPECT_EQ(*readFile(dir.file("input")),
            "add element inet korvelin_split nets { 10.0.0.0/8, 192.0.2.1 }\n");
  // A lifetime switches nftAdd from the plain add to the three-command refresh script.
  ASSERT_TRUE(nftAdd("addrs", {"192.0.2.1"}, "1h"));
  EXPECT_EQ(*readFile(dir.file("input")), refreshCommand("addrs", {"192.0.2.1"}, "1h"));
  ASSERT_TRUE(nftFlush("addrs"));
  EXPECT_EQ(*readFile(dir.file("input")), "flush set inet korvelin_split addrs\n");
}

TEST(Ruleset, AddWithoutElementsRunsNothing) {
  TempDir dir;
  // A run would show twice: as a failed result and as an input file left behind.
  fakeNft(dir, "exit 1\n");
  PathOverride path(dir.path());
  EXPECT_TRUE(nftAdd("addrs", {}, "1h"));
  EXPECT_FALSE(readFile(dir.file("input")));
}

TEST(Ruleset, FailureCarriesNftsDiagnostic) {
  TempDir dir;
  fakeNft(dir, "echo 'Error: No such file or directory' >&2\necho '  at line 1' >&2\nexit 1\n");
  PathOverride path(dir.path());
  auto done = nftScript("flush set inet korvelin_split addrs\n");
  ASSERT_FALSE(done);
  // The last newline of nft's error output is dropped, while the inner line break and the
  // indentation stay.
  EXPECT_EQ(done.error().message, "nft: Error: No such file or directory\n  at line 1");
}

// The directory on PATH is empty, so no nft can be started. The call must still fail, with nothing
// after the prefix.
TEST(Ruleset, MissingNftGivesAnEmptyDiagnostic) {
  TempDir dir;
  PathOverride path(dir.path());
  auto done = nftScript("flush set inet korvelin_split addrs\n");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "nft: ");
}

}  // namespace
