/*
 * Checks how captured processes are recorded, and how they are sent back to the group they came
 * from. Most tests build a cgroup hierarchy from plain files in a temporary directory and read
 * cgroup.procs afterwards to see which group was given the PID. Ancestry walks run on a made-up
 * process tree handed in through Lineage, while the restoreSplit tests look up live processes in
 * the real /proc. The last test moves a child through the host's own hierarchy and is skipped
 * without root rights or a cgroup v2 root. In the case tables, fault says what has gone wrong when
 * that case fails.
 */
#include "split/cgroup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "sys/proc_facts.h"
#include "sys/process.h"
#include "testing/test_support.h"

namespace {

// A cgroup tree made of plain directories: a group is a directory with a
// cgroup.procs file, and the file's content after a move is the PID written.
void makeGroup(const TempDir& dir, const std::string& group, const std::string& procs = "") {
  // Passing "." makes the tree's top directory itself a group. writeProcs opens the file without
  // truncating it, so a target has to start empty for its content to be exactly the PID line after
  // a move.
  std::filesystem::create_directories(dir.file(group));
  writeWithMode(dir, group + "/cgroup.procs", procs, 0644);
}

// The marker keeps a group without a cgroup.procs file apart from one that has the file but was
// given no process, which reads as "".
std::string procsOf(const TempDir& dir, const std::string& group) {
  return readFile(dir.file(group + "/cgroup.procs")).value_or("<none>");
}

TEST(Cgroup, FindsTheRootOfEitherLayout) {
  struct Case {
    const char* fault;
    std::vector<std::string> controllers;
    std::string root;  // relative to the mount
  } cases[] = {
      {.fault = "unified layout missed", .controllers = {"cgroup.controllers"}, .root = "."},
      {.fault = "hybrid layout missed",
       .controllers = {"unified/cgroup.controllers"},
       .root = "unified"},
      {.fault = "unified not preferred",
       .controllers = {"cgroup.controllers", "unified/cgroup.controllers"},
       .root = "."},
      {.fault = "root found without controllers", .controllers = {}, .root = ""},
  };
  for (const Case& c : cases) {
    TempDir mount;
    // The directory exists in every case, so only the presence of cgroup.controllers can decide
    // the result.
    std::filesystem::create_directories(mount.file("unified"));
    for (const auto& file : c.controllers) writeWithMode(mount, file, "", 0444);
    // Paths are compared as strings, so "." has to become the bare mount path, which is what
    // cgroupRoot returns for the unified layout.
    std::string want = c.root.empty() ? "" : c.root == "." ? mount.path() : mount.file(c.root);
    EXPECT_EQ(cgroupRoot(mount.path()), want) << c.fault;
    // Without a root the group directory must be empty too, since restoreSplit takes an empty
    // directory as its sign to do nothing.
    EXPECT_EQ(splitDir(mount.path()), want.empty() ? "" : want + "/korvelin-split") << c.fault;
  }
}

// The mount is cut off together with the slash after it, and the hybrid layout keeps "unified" as
// its first component. A path outside the mount comes back unchanged.
TEST(Cgroup, NftPathIsRelativeToTheCgroupMount) {
  EXPECT_EQ(nftCgroupPath("/sys/fs/cgroup/korvelin-split"), "korvelin-split");
  EXPECT_EQ(nftCgroupPath("/sys/fs/cgroup/unified/korvelin-split"), "unified/korvelin-split");
  EXPECT_EQ(nftCgroupPath("/elsewhere/korvelin-split"), "/elsewhere/korvelin-split");
}

TEST(Cgroup, OriginsFileFormat) {
  // Listed out of order on purpose: the map sorts by PID, so 87 is written before 512. The path
  // stands last in a line because it may hold blanks itself.
  OriginTable table{{512, {"900", "/b"}}, {87, {"123", "/user.slice/app name.scope"}}};
  EXPECT_EQ(formatOrigins(table), "87 123 /user.slice/app name.scope\n512 900 /b\n");
  EXPECT_EQ(formatOrigins({}), "");
}

TEST(Cgroup, OriginsReadBack) {
  struct Case {
    const char* fault;
    std::string text;
    OriginTable want;
  } cases[] = {
      {.fault = "blank inside the path split off",
       .text = "123 456789 /user.slice/app name.scope\n",
       .want = {{123, {"456789", "/user.slice/app name.scope"}}}},
      {.fault = "two-piece line kept", .text = "123 456789\n", .want = {}},
      {.fault = "non-numeric PID kept", .text = "abc 1 /\n", .want = {}},
      {.fault = "signed PID refused", .text = "+7 1 /a\n", .want = {{7, {"1", "/a"}}}},
      {.fault = "earlier line won", .text = "5 1 /a\n5 2 /b\n", .want = {{5, {"2", "/b"}}}},
      {.fault = "line trimmed", .text = "5 1 /a \r\n", .want = {{5, {"1", "/a \r"}}}},
      {.fault = "empty start refused", .text = "5  /a\n", .want = {{5, {"", "/a"}}}},
      {.fault = "last line without line feed lost", .text = "5 1 /a", .want = {{5, {"1", "/a"}}}},
  };
  // Only the first two blanks of a line separate fields. In "5  /a" they are next to each other,
  // which gives an empty start time and the path "/a"; whatever follows the second blank, even a
  // trailing " \r", belongs to the path.
  for (const Case& c : cases) {
    OriginTable got = parseOrigins(c.text);
    // The loop below looks only at wanted PIDs, so the size check is what catches a line that
    // should have been skipped.
    ASSERT_EQ(got.size(), c.want.size()) << c.fault;
    for (const auto& [pid, from] : c.want) {
      // Must come before got[pid], which would insert an empty record for a missing PID.
      ASSERT_TRUE(got.contains(pid)) << c.fault;
      EXPECT_EQ(got[pid].start, from.start) << c.fault;
      EXPECT_EQ(got[pid].path, from.path) << c.fault;
    }
  }
}

TEST(Cgroup, OriginsFileWrittenWholeWithMode0600) {
  TempDir dir;
  std::string file = dir.file("origins");
  writeOrigins({}, file);
  // An empty table still produces a file; the fallback text would show up here if it did not.
  EXPECT_EQ(readFile(file).value_or("<missing>"), "");
  writeOrigins({{9, {"1", "/a"}}}, file);
  EXPECT_EQ(readOrigins(file).at(9).path, "/a");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The temporary name has to be gone once the new record has taken the file's place.
  EXPECT_FALSE(std::filesystem::exists(file + ".new"));
  EXPECT_TRUE(readOrigins(dir.file("none")).empty());
}

// A record appended ahead of a move overrides the PID's older line, and the
// next whole rewrite leaves one line per PID again.
TEST(Cgroup, AppendedOriginOverridesAndRewriteCompacts) {
  TempDir dir;
  std::string file = dir.file("origins");
  // No file exists yet, so this append creates it. The mode is checked before writeOrigins
  // replaces the file, which would hide a wrong mode from the append.
  appendOrigin(9, {"1", "/new one"}, file);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  writeOrigins({{7, {"5", "/b"}}, {9, {"1", "/a"}}}, file);
  appendOrigin(9, {"2", "/c"}, file);
  // The raw text still holds both lines for PID 9. The override happens in parsing, where the
  // later line replaces the earlier one in the table.
  EXPECT_EQ(readFile(file).value_or(""), "7 5 /b\n9 1 /a\n9 2 /c\n");
  OriginTable table = readOrigins(file);
  EXPECT_EQ(table.at(9).path, "/c");
  writeOrigins(table, file);
  EXPECT_EQ(readFile(file).value_or(""), "7 5 /b\n9 2 /c\n");
}

TEST(Cgroup, RestoreOneClimbsToTheNearestGroupThatTakesIt) {
  struct Case {
    const char* fault;
    std::vector<std::string> groups;  // groups that take processes, besides the root
    std::string path;
    std::string want;  // the group that got the PID
  } cases[] = {
      {.fault = "former group passed over", .groups = {"a", "a/b"}, .path = "/a/b", .want = "a/b"},
      {.fault = "removed group not climbed past", .groups = {"a"}, .path = "/a/b/c", .want = "a"},
      {.fault = "root not the last resort", .groups = {}, .path = "/a/b", .want = "."},
      {.fault = "root path not the root", .groups = {"a"}, .path = "/", .want = "."},
      {.fault = "relative path not climbed", .groups = {}, .path = "a", .want = "."},
  };
  // A missing directory stands for a removed group, because opening its cgroup.procs fails. With
  // only "a" present, "/a/b/c" fails, then "/a/b", and "/a" takes the PID.
  for (const Case& c : cases) {
    TempDir root;
    makeGroup(root, ".");
    for (const auto& group : c.groups) makeGroup(root, group);
    restoreOne(root.path(), 4321, c.path);
    EXPECT_EQ(procsOf(root, c.want), "4321\n") << c.fault;
  }
}

// Returning at all shows that the climb ends at the root even when the root refuses. The marker
// shows that a failed move does not create a cgroup.procs file.
TEST(Cgroup, RestoreOneGivesUpWhenNoGroupTakesIt) {
  TempDir root;  // no cgroup.procs anywhere
  restoreOne(root.path(), 4321, "/a/b");
  EXPECT_EQ(procsOf(root, "."), "<none>");
}

TEST(Cgroup, RestoreSplitSendsEachProcessWhereItCameFrom) {
  // The test's own PID is used because restoreSplit compares the recorded start time with the one
  // it reads from /proc, so the process must be alive.
  const int self = ::getpid();
  const std::string start = procStart(self);
  struct Case {
    const char* fault;
    std::optional<origin> entry;
    std::string want;
  } cases[] = {
      {.fault = "recorded group not used", .entry = origin{start, "/a"}, .want = "unified/a"},
      {.fault = "removed group not climbed past",
       .entry = origin{start, "/a/gone"},
       .want = "unified/a"},
      {.fault = "reused PID sent to the recorded group",
       .entry = origin{start + "1", "/a"},
       .want = "unified"},
      {.fault = "unknown process not sent to the root", .entry = std::nullopt, .want = "unified"},
  };
  for (const Case& c : cases) {
    TempDir mount;
    makeGroup(mount, "unified");
    writeWithMode(mount, "unified/cgroup.controllers", "", 0444);
    makeGroup(mount, "unified/a");
    // A plain file stands in for the kernel's list of members. Nothing takes the PID out of it
    // after the move, so the checks look at the receiving group and the origins file, not at this
    // one.
    makeGroup(mount, "unified/korvelin-split", std::to_string(self) + "\n");
    std::string origins = mount.file("origins");
    // Without an entry no origins file is written, and restoreSplit works from an empty table.
    if (c.entry) writeOrigins({{self, *c.entry}}, origins);
    restoreSplit(mount.path(), origins);
    EXPECT_EQ(procsOf(mount, c.want), std::to_string(self) + "\n") << c.fault;
    EXPECT_FALSE(std::filesystem::exists(origins)) << c.fault;
  }
}

// A made-up process tree: PID -> {start time, parent}.
struct FakeTree {
  std::map<int, std::pair<std::string, int>> procs;
  // The functions keep a pointer to this tree, so it must outlive the Lineage. A PID outside the
  // tree has an empty start time and parent 0, which ends a walk.
  Lineage lineage() const {
    return {[this](int pid) { return procs.contains(pid) ? procs.at(pid).first : ""; },
            [this](int pid) { return procs.contains(pid) ? procs.at(pid).second : 0; }};
  }
};

TEST(Cgroup, ReturnPathIsTheNearestRecordedAncestorsOrigin) {
  // 60 is the process asked about; 50 its parent, 40 its grandparent.
  const FakeTree tree{{{40, {"400", 1}}, {50, {"500", 40}}, {60, {"600", 50}}}};
  struct Case {
    const char* fault;
    OriginTable table;
    std::string want;
  } cases[] = {
      {.fault = "own record ignored", .table = {{60, {"600", "/own"}}, {50, {"500", "/p"}}},
       .want = "/own"},
      {.fault = "forked child sent to the root", .table = {{50, {"500", "/p"}}}, .want = "/p"},
      {.fault = "grandchild sent to the root", .table = {{40, {"400", "/g"}}}, .want = "/g"},
      {.fault = "farther record preferred", .table = {{40, {"400", "/g"}}, {50, {"500", "/p"}}},
       .want = "/p"},
      {.fault = "record of a reused PID trusted",
       .table = {{50, {"501", "/p"}}, {40, {"400", "/g"}}}, .want = "/g"},
      {.fault = "empty recorded path taken", .table = {{60, {"600", ""}}, {50, {"500", "/p"}}},
       .want = "/p"},
      {.fault = "unknown process not sent to the root", .table = {}, .want = "/"},
      {.fault = "walk goes on past PID 1", .table = {{1, {"1", "/init.scope"}}}, .want = "/"},
  };
  // For the reused PID, 50 is recorded with start "501" but reads "500", so its record is passed
  // over and the walk goes on to 40, whose "400" matches. A record for PID 1 is never consulted,
  // because the walk stops on reaching it.
  for (const Case& c : cases)
    EXPECT_EQ(returnPath(60, c.table, tree.lineage()), c.want) << c.fault;
}

TEST(Cgroup, ReturnPathWalksAtMostSixtyFourProcesses) {
  FakeTree tree;
  // A chain from 1000 up to 1069, whose parent is PID 1. At 70 processes it is longer than the
  // limit, so the limit ends the walk and not the end of the chain.
  for (int i = 0; i < 70; ++i) tree.procs[1000 + i] = {"1", i == 69 ? 1 : 1001 + i};
  struct Case {
    const char* fault;
    int recordedAt;  // steps above the process
    std::string want;
  } cases[] = {
      {.fault = "walk stops short of the 64th process", .recordedAt = 63, .want = "/far"},
      {.fault = "walk runs past the 64th process", .recordedAt = 64, .want = "/"},
  };
  for (const Case& c : cases) {
    // The walk visits 1000 to 1063, which is 64 processes. A record 63 steps up is the last one
    // found, and one at 1064 is out of reach.
    OriginTable table{{1000 + c.recordedAt, {"1", "/far"}}};
    EXPECT_EQ(returnPath(1000, table, tree.lineage()), c.want) << c.fault;
  }
}

TEST(Cgroup, ReturnPathEndsWhereTheProcessStays) {
  const FakeTree tree{{{50, {"500", 1}}, {60, {"600", 50}}}};
  const OriginTable table{{60, {"600", "/own"}}};
  // With a stays function the walk does not end at the first record: "/own" is found at 60, but
  // the yes given for 50 still cancels the return.
  EXPECT_EQ(returnPath(60, table, tree.lineage(), [](int pid) { return pid == 50; }), std::nullopt)
      << "a process whose ancestor stays sent away";
  // When nobody says yes, the walk runs to its end and gives the record it met first.
  EXPECT_EQ(returnPath(60, table, tree.lineage(), [](int) { return false; }), "/own")
      << "a process nobody keeps not sent home";
}

// The restore reads the real /proc: this test's own child, without a record,
// follows the record of this process, its parent.
TEST(Cgroup, RestoreSplitSendsAChildWhereItsParentCameFrom) {
  // The child has to outlive the restore, since its parent is looked up in /proc while it runs.
  auto child = Child::spawn({"sleep", "30"}, {});
  ASSERT_TRUE(child);
  TempDir mount;
  makeGroup(mount, "unified");
  writeWithMode(mount, "unified/cgroup.controllers", "", 0444);
  makeGroup(mount, "unified/a");
  makeGroup(mount, "unified/korvelin-split", std::to_string(child->pid()) + "\n");
  std::string origins = mount.file("origins");
  writeOrigins({{::getpid(), {procStart(::getpid()), "/a"}}}, origins);
  restoreSplit(mount.path(), origins);
  EXPECT_EQ(procsOf(mount, "unified/a"), std::to_string(child->pid()) + "\n");
  // An empty root group shows that the child went to its parent's origin and not to the fallback
  // for unknown processes.
  EXPECT_EQ(procsOf(mount, "unified"), "");
  child->kill();
  child->wait();
}

// This mount has no cgroup.controllers, so restoreSplit returns before it reads or removes
// anything and the record survives.
TEST(Cgroup, RestoreSplitWithoutCgroupRootKeepsTheOriginsFile) {
  TempDir mount;
  std::string origins = mount.file("origins");
  writeOrigins({{5, {"1", "/a"}}}, origins);
  restoreSplit(mount.path(), origins);
  EXPECT_TRUE(std::filesystem::exists(origins));
}

// The real cgroup v2 hierarchy of this host, when there is one to write to.
TEST(Cgroup, MovesARealProcessIntoAGroupAndBack) {
  std::string root = cgroupRoot();
  if (root.empty() || ::geteuid() != 0) GTEST_SKIP() << "no writable cgroup v2 hierarchy";
  // The PID in the name keeps test processes running at the same time out of each other's group.
  std::string group = "/korvelin-test-" + std::to_string(::getpid());
  std::string dir = root + group;
  if (::mkdir(dir.c_str(), 0755) != 0) GTEST_SKIP() << "cannot create a group";
  auto child = Child::spawn({"sleep", "30"}, {});
  ASSERT_TRUE(child);
  // Read before the move, as it is both the place to return to and the value compared at the end.
  std::string before = procCgroup(child->pid());
  ASSERT_TRUE(writeProcs(dir, child->pid()));
  EXPECT_EQ(procCgroup(child->pid()), group);
  EXPECT_EQ(cgroupPIDs(dir), std::vector<int>{child->pid()});
  // The "/gone" group does not exist, so the process gets home only if restoreOne climbs one level
  // on the real file system.
  restoreOne(root, child->pid(), before + "/gone");
  EXPECT_EQ(procCgroup(child->pid()), before);
  child->kill();
  child->wait();
  // The kernel refuses to remove a group that still holds processes, so this comes after the child
  // has moved out and ended.
  EXPECT_EQ(::rmdir(dir.c_str()), 0);
}

}  // namespace
