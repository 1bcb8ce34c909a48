#include "sys/proc_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "sys/process.h"
#include "testing/test_support.h"

namespace {

// A stat line with fields up to the start time (the kernel's field 22).
std::string statLine(std::string_view name, std::string_view parent, std::string_view start) {
  // The parent is field 4 and 17 fixed numbers follow it, which puts `start` at field 22. Counted
  // from the state after the name, that is index 19, the one parseStart takes.
  return "4242 (" + std::string(name) + ") S " + std::string(parent) +
         " 4242 4242 0 -1 4194560 1200 0 0 0 5 3 0 0 20 0 1 0 " + std::string(start) +
         " 12345678 900 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";
}

// For the name "a) 1 2 (b) 3 4" a cut at the first ")" would leave "1 2 (b) ..." and report parent
// 2 instead of 17. The line one field short has 19 fields after the name where parseStart needs
// 20, yet its parent can still be read.
TEST(ProcFacts, StatFieldsAfterTheLastParenthesis) {
  struct Case {
    const char* fault;
    std::string stat;
    int parent;
    std::string start;
  } cases[] = {
      {.fault = "plain name misread",
       .stat = statLine("bash", "17", "98765"),
       .parent = 17,
       .start = "98765"},
      {.fault = "cut at the first parenthesis",
       .stat = statLine("a) 1 2 (b) 3 4", "17", "98765"),
       .parent = 17,
       .start = "98765"},
      {.fault = "name with digits and blanks misread",
       .stat = statLine(") 99 ) 5", "3", "1"),
       .parent = 3,
       .start = "1"},
      {.fault = "unparsable parent not 0",
       .stat = statLine("x", "0x5", "7"),
       .parent = 0,
       .start = "7"},
      {.fault = "start taken from a line one field short",
       .stat = "1 (x) S 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
       .parent = 5,
       .start = ""},
      {.fault = "short line gave values", .stat = "4242 (x) S", .parent = 0, .start = ""},
      {.fault = "empty content gave values", .stat = "", .parent = 0, .start = ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseParent(c.stat), c.parent) << c.fault;
    EXPECT_EQ(parseStart(c.stat), c.start) << c.fault;
  }
}

// A "Uid:" line without a value is passed over, but one whose value does not parse ends the search
// with -1.
TEST(ProcFacts, RealUidFromTheFirstUsableLine) {
  struct Case {
    const char* fault;
    std::string status;
    int uid;
  } cases[] = {
      {.fault = "real UID not the second field",
       .status = "Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t5\n",
       .uid = 1000},
      {.fault = "empty Uid line not passed over", .status = "Uid:\nUid:\t7\t7\t7\t7\n", .uid = 7},
      {.fault = "missing line not -1", .status = "Name:\tx\n", .uid = -1},
      {.fault = "unparsable UID not -1", .status = "Uid:\tabc\t1\n", .uid = -1},
      {.fault = "indented label matched", .status = " Uid:\t5\n", .uid = -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parseUID(c.status), c.uid) << c.fault;
}

TEST(ProcFacts, CgroupV2Path) {
  EXPECT_EQ(parseCgroup("12:pids:/a\n0::/user.slice/app.scope\n"), "/user.slice/app.scope");
  EXPECT_EQ(parseCgroup("0::/\n"), "/");
  // Lines of the v1 hierarchies start with another number, so without a "0::" line the path is
  // unknown, not "/".
  EXPECT_EQ(parseCgroup("1:name=systemd:/\n2:cpu:/\n"), "");
  // Lines are cut at the line feed alone; a blank or carriage return stays part of the path.
  EXPECT_EQ(parseCgroup("0::/a b\r\n"), "/a b\r");
}

TEST(ProcFacts, PidsOfAGroup) {
  // "x" is skipped without ending the list, and -3 stays because the parser checks only for an
  // integer, not for a possible PID.
  EXPECT_EQ(parsePIDs("12\n7\nx\n-3\n\n"), (std::vector<int>{12, 7, -3}));
  EXPECT_TRUE(parsePIDs("").empty());
  TempDir dir;
  EXPECT_TRUE(cgroupPIDs(dir.file("none")).empty());
  // cgroupPIDs only appends "/cgroup.procs" to the directory, so an ordinary file can take the
  // place of a real group.
  writeWithMode(dir, "cgroup.procs", "5\n6\n", 0644);
  EXPECT_EQ(cgroupPIDs(dir.path()), (std::vector<int>{5, 6}));
}

TEST(ProcFacts, DeletedMarkRemovedOnce) {
  EXPECT_EQ(withoutDeleted("/usr/bin/app (deleted)"), "/usr/bin/app");
  // A file whose own name ends in " (deleted)" must keep that part, so only the kernel's last mark
  // goes.
  EXPECT_EQ(withoutDeleted("/a (deleted) (deleted)"), "/a (deleted)");
  EXPECT_EQ(withoutDeleted("/usr/bin/app"), "/usr/bin/app");
}

TEST(ProcFacts, ReadsThisProcess) {
  int self = ::getpid();
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_EQ(procExe(self), std::string(exe, static_cast<size_t>(n)));
  EXPECT_EQ(procUID(self), static_cast<int>(::getuid()));
  EXPECT_EQ(procParent(self), ::getppid());
  EXPECT_FALSE(procStart(self).empty());
  // Two separate reads must agree, since the start time stays fixed for the life of a process.
  EXPECT_EQ(procStart(self), procStart(self));
  // Needs a kernel that shows a "0::" line for this process; with v1 hierarchies alone the path
  // would be empty.
  EXPECT_TRUE(procCgroup(self).starts_with("/"));
}

TEST(ProcFacts, KernelThreadAndMissingProcessAreUnknown) {
  EXPECT_EQ(procExe(2), "");    // kthreadd has no executable
  const int gone = 0x3FFFFFFF;  // above the kernel's largest PID
  EXPECT_EQ(procExe(gone), "");
  EXPECT_EQ(procExe(-1), "");
  // "-2147483648" has 11 characters, just what procExe's stack buffer reserves for the number.
  EXPECT_EQ(procExe(INT_MIN), "");  // the longest PID text
  EXPECT_EQ(procUID(gone), -1);
  EXPECT_EQ(procParent(gone), 0);
  EXPECT_EQ(procStart(gone), "");
  EXPECT_EQ(procCgroup(gone), "");
}

TEST(ProcFacts, ExecutableRemovedSinceStartKeepsItsPath) {
  TempDir dir;
  std::string app = dir.file("app");
  // A private copy can be deleted while it runs without touching the system's program.
  std::filesystem::copy_file("/bin/sleep", app);
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  auto child = Child::spawn({app, "30"}, {});
  ASSERT_TRUE(child.has_value());
  // The spawn returns before the exec has replaced the forked image.
  for (int i = 0; i < 2000 && procExe(child->pid()) != app; ++i) ::usleep(1000);
  // The wait gives up after 2000 steps of 1 ms. Going on without the new image in place would make
  // the last check say nothing about the removed file.
  ASSERT_EQ(procExe(child->pid()), app);
  // From here the kernel's link text ends in " (deleted)", which procExe must strip to give the
  // same path as before.
  std::filesystem::remove(app);
  EXPECT_EQ(procExe(child->pid()), app);
}

}  // namespace
