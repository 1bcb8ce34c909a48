#include "sys/runner.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "sys/file.h"
#include "sys/clock.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;

// A hanging tool is killed at its limit whatever the limit is; a short one
// keeps the tests quick.
constexpr std::chrono::milliseconds kShortLimit = 300ms;
// Long enough for a loaded machine to start a shell that prints at once.
constexpr std::chrono::milliseconds kPrintLimit = 1s;

// Tools are looked up on PATH; each test puts its scripted tools first.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = getenv("PATH");
    setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_.c_str(), 1); }
  // Writes an executable shell script, so `body` is shell code and needs its own quoting.
  void tool(const std::string& name, const std::string& body) {
    std::string path = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
  }
  TempDir dir_;
  std::string saved_;
};

}  // namespace

TEST_F(Runner, RunReportsTheExitStatus) {
  tool("fails", "echo complaint >&2; exit 2");
  tool("works", "exit 0");
  EXPECT_TRUE(run("works", {}));
  auto r = run("fails", {"a b", "c"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exit status 2");
}

TEST_F(Runner, RunOfAMissingToolGivesTheStartErrorAtOnce) {
  auto started = Clock::now();
  auto r = run("korvelin-no-such-tool", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("korvelin-no-such-tool"), std::string::npos);
  // A failed start must not be reported as a time-out.
  EXPECT_EQ(r.error().message.find("тайм-аут"), std::string::npos);
  EXPECT_LT(Clock::now() - started, kToolTimeout);
}

TEST_F(Runner, ArgumentsArriveSeparately) {
  tool("record", "printf '%s|' \"$@\" > " + dir_.file("args"));
  ASSERT_TRUE(run("record", {"a b", "", "$HOME", "*"}));
  // Each argument is followed by "|", so the empty one shows up as "||", and "$HOME" and "*"
  // arrive unexpanded.
  EXPECT_EQ(*readFile(dir_.file("args")), "a b||$HOME|*|");
}

TEST_F(Runner, AnArgumentWithANulByteIsNotCutShort) {
  tool("record", "printf '%s|' \"$@\" > " + dir_.file("args"));
  // The explicit length keeps the NUL: 12 characters of address, the NUL and 4 of "junk" make 17.
  auto r = run("record", {"address", std::string("10.66.0.2/32\0junk", 17)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exec record: Invalid argument");
  EXPECT_FALSE(readFile(dir_.file("args"))) << "the tool ran";
}

TEST_F(Runner, AHangingToolIsKilledAtTheLimit) {
  // With exec, sleep takes the place of the shell, so the kill hits it directly and leaves no
  // sleep behind.
  tool("hangs", "exec sleep 10");
  auto started = Clock::now();
  auto r = run("hangs", {}, kShortLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "hangs: превышен тайм-аут");
  EXPECT_GE(Clock::now() - started, kShortLimit);
}

// The quiet run's tool writes to /dev/null, and its failure and time limit
// are reported as the plain run's.
TEST_F(Runner, RunQuietlyDropsTheToolsStreamsAndKeepsItsResult) {
  tool("where", "printf '%s\\n' \"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" > " +
                    dir_.file("streams") + "; echo complaint >&2; exit 2");
  auto r = runQuietly("where", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exit status 2");
  EXPECT_EQ(*readFile(dir_.file("streams")), "/dev/null\n/dev/null\n");
  tool("hangs", "exec sleep 10");
  auto hung = runQuietly("hangs", {}, kShortLimit);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "hangs: превышен тайм-аут");
}

TEST_F(Runner, OutputTrimsAndKeepsWhatAFailingToolPrinted) {
  tool("prints", "printf '  line one\\nline two\\n\\n'; echo noise >&2; exit 3");
  // Only the ends are trimmed; the line feed between the lines stays.
  EXPECT_EQ(output("prints", {}), "line one\nline two");
  EXPECT_EQ(output("korvelin-no-such-tool", {}), "");
}

TEST_F(Runner, OutputOfAHangingToolGivesWhatItPrintedBeforeTheLimit) {
  tool("stalls", "echo partial; exec sleep 10");
  EXPECT_EQ(output("stalls", {}, kPrintLimit), "partial");
}
