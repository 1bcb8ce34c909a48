#include "watch/capture.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <numeric>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "testing/fakes.h"
#include "watch/gate/exec_gate.h"

namespace {

using namespace std::chrono_literals;

constexpr int kOwner = 1000;

// The list holds sshd and gnome-shell on purpose: both are protected names, so listing them must
// have no effect.
splitRules listedApps() {
  return {.names = {"firefox", "sshd"},
          .paths = {"/opt/app/bin/app", "/usr/bin/gnome-shell"},
          .uid = kOwner};
}

// A watcher with applications on, over a fake host.
struct World {
  // The watcher is built over this fake, and members are initialised in declaration order, so it
  // has to stay ahead of `w`.
  FakeSystem sys;
  watcher w{.file = "/home/u/list.json", .rules = listedApps(), .dir = kDir, .root = kRoot,
            .sys = sys};
};

// What is left out falls to the fake's defaults, and the tests lean on them: the owner's UID,
// start time "100" and the group /user.slice/app.scope. A recorded origin with another start time
// therefore counts as one of an earlier process.
FakeProc app(std::string exe, pid_t parent = 1) {
  return {.exe = std::move(exe), .parent = parent};
}

}  // namespace

TEST(Matches, OnlyListedAppsOfTheOwner) {
  struct Case {
    const char* fault;
    pid_t pid = 50;
    FakeProc proc;
    bool want = false;
  };
  // Rows without `want` expect a refusal. /opt/other/bin/app has the base name "app", which is not
  // among the names, and its full path is not among the paths, so neither lookup hits. PID 4000 is
  // what the fake gives as the watcher's own.
  const Case cases[] = {
      {.fault = "listed name missed", .proc = app("/usr/lib/firefox/firefox"), .want = true},
      {.fault = "listed path missed", .proc = app("/opt/app/bin/app"), .want = true},
      {.fault = "name compared without case", .proc = app("/usr/bin/Firefox")},
      {.fault = "path taken for a name", .proc = app("/opt/other/bin/app")},
      {.fault = "other user's process captured",
       .proc = {.exe = "/usr/bin/firefox", .uid = kOwner + 1}},
      {.fault = "protected name captured because listed", .proc = app("/usr/sbin/sshd")},
      {.fault = "protected path captured because listed", .proc = app("/usr/bin/gnome-shell")},
      {.fault = "process without executable matched", .proc = app("")},
      {.fault = "PID 1 matched", .pid = 1, .proc = app("/usr/bin/firefox")},
      {.fault = "PID 0 matched", .pid = 0, .proc = app("/usr/bin/firefox")},
      {.fault = "negative PID matched", .pid = -7, .proc = app("/usr/bin/firefox")},
      {.fault = "watcher matched itself", .pid = 4000, .proc = app("/usr/bin/firefox")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    World world;
    world.sys.procs[c.pid] = c.proc;
    EXPECT_EQ(matches(world.w, c.pid), c.want);
  }
}

TEST(Capture, MovesAndRecordsOnlyWhatIsDue) {
  struct Case {
    const char* fault;
    FakeProc proc = app("/usr/bin/firefox");
    std::optional<origin> before;
    bool noApps = false;
    bool refused = false;
    // Counts attempts, not successes: a refused move still calls writeProcs once, so the refused
    // row keeps true here and differs in having no `want`.
    bool wantMove = true;
    std::optional<origin> want;
  };
  // The fake's default start time and group, so what a first capture of PID 50 has to record.
  const origin former{"100", "/user.slice/app.scope"};
  // In the stale row the record "42" does not match the running "100", and the move overwrites it.
  // In the row already in the group moveIn returns before reading a start time, so the older
  // record stays as it was.
  const Case cases[] = {
      {.fault = "start time or former group not recorded", .want = former},
      {.fault = "record of an earlier process with the PID kept",
       .before = origin{"42", "/stale.scope"}, .want = former},
      {.fault = "process in the group moved again",
       .proc = {.exe = "/usr/bin/firefox", .cgroup = "/korvelin-split"},
       .before = origin{"100", "/kept.scope"}, .wantMove = false,
       .want = origin{"100", "/kept.scope"}},
      {.fault = "refused move recorded", .refused = true},
      {.fault = "moved without applications", .noApps = true, .wantMove = false},
      {.fault = "unlisted program moved", .proc = app("/usr/bin/vim"), .wantMove = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    World world;
    world.sys.procs[50] = c.proc;
    if (c.before) world.w.origins[50] = *c.before;
    if (c.noApps) world.w.dir.clear();
    if (c.refused) world.sys.refusing.insert(kDir);
    // The file starts out equal to the table, as between two scans. Without this the size check
    // below would fail for the row whose process is already grouped, since nothing is written
    // there.
    world.sys.originsFile = world.w.origins;
    capture(world.w, 50);
    EXPECT_EQ(world.sys.callsStarting("writeProcs").size(), c.wantMove ? 1u : 0u);
    // The file follows each attempt, and only an attempt: a refused move takes
    // the record back out.
    EXPECT_EQ(world.sys.callsStarting("writeOrigins").size(), c.wantMove ? 1u : 0u);
    // On a refused move appendOrigin has put one record into the file while the table stays empty;
    // the sizes agree again at 0 because writeOrigins rewrites the file from the table.
    EXPECT_EQ(world.sys.originsFile.size(), world.w.origins.size());
    auto got = world.w.origins.find(50);
    // An assertion rather than an expectation, since the lines below dereference the iterator.
    ASSERT_EQ(got != world.w.origins.end(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(got->second.start, c.want->start);
    EXPECT_EQ(got->second.path, c.want->path);
  }
}

TEST(Wanted, WalksTheAncestry) {
  struct Case {
    const char* fault;
    std::map<pid_t, FakeProc> procs;
    OriginTable origins;
    Wish want;
  };
  // PID 60 is the one asked about in each row, and 50 is its parent where there is one. A record
  // counts when its start time equals the fake's "100" and its path is not empty; "/" is the
  // answer when the walk finds neither a match nor such a record.
  const Case cases[] = {
      {.fault = "child of a listed app sent away",
       .procs = {{50, app("/usr/bin/firefox")}, {60, app("/bin/sh", 50)}},
       .want = {.stay = true}},
      {.fault = "captured ancestor's former group ignored",
       .procs = {{50, app("/usr/bin/oldapp")}, {60, app("/bin/sh", 50)}},
       .origins = {{50, {"100", "/user.slice/a.scope"}}},
       .want = {.path = "/user.slice/a.scope"}},
      {.fault = "ancestor's record preferred to the process's own",
       .procs = {{50, app("/usr/bin/oldapp")}, {60, app("/bin/sh", 50)}},
       .origins = {{50, {"100", "/a.scope"}}, {60, {"100", "/own.scope"}}},
       .want = {.path = "/own.scope"}},
      {.fault = "record of a reused PID trusted",
       .procs = {{60, app("/bin/sh")}}, .origins = {{60, {"99", "/old.scope"}}},
       .want = {.path = "/"}},
      {.fault = "empty recorded path stops the search",
       .procs = {{50, app("/usr/bin/oldapp")}, {60, app("/bin/sh", 50)}},
       .origins = {{50, {"100", "/a.scope"}}, {60, {"100", ""}}},
       .want = {.path = "/a.scope"}},
      {.fault = "walk goes on past PID 1",
       .procs = {{1, app("/usr/bin/firefox")}, {60, app("/bin/sh", 1)}},
       .origins = {{1, {"100", "/init.scope"}}}, .want = {.path = "/"}},
      {.fault = "unreadable parent read as a process",
       .procs = {{60, app("/bin/sh", 0)}}, .want = {.path = "/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    World world;
    world.sys.procs = c.procs;
    world.w.origins = c.origins;
    Wish got = wanted(world.w, 60);
    EXPECT_EQ(got.stay, c.want.stay);
    // The path means nothing for a process that stays, so it is compared for the others alone.
    if (!c.want.stay) {
      EXPECT_EQ(got.path, c.want.path);
    }
  }
}

TEST(Wanted, ExaminesAtMostSixtyFourProcesses) {
  struct Case {
    const char* fault;
    int matchingAt;  // steps above the process
    bool want;
  };
  // The process itself is the first one examined, so 63 steps up is the 64th and still counts,
  // while 64 steps up is the 65th and does not.
  const Case cases[] = {
      {.fault = "walk stops short of the 64th process", .matchingAt = 63, .want = true},
      {.fault = "walk runs past the 64th process", .matchingAt = 64, .want = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    World world;
    // PIDs 1000 to 1069 form one chain, each the child of the next. It is longer than the limit,
    // so in the second row the walk stops because of its count, with the match at PID 1064 still
    // ahead, and not because the ancestors ran out.
    for (pid_t i = 0; i < 70; ++i)
      world.sys.procs[1000 + i] = app(i == c.matchingAt ? "/usr/bin/firefox" : "/bin/sh",
                                      i == 69 ? 1 : 1001 + i);
    EXPECT_EQ(wanted(world.w, 1000).stay, c.want);
  }
}

TEST(Release, ReturnsWhatTheRulesNoLongerWant) {
  World world;
  FakeProc grouped = {.cgroup = "/korvelin-split"};
  auto in = [&](std::string exe, pid_t parent) {
    FakeProc p = grouped;
    p.exe = std::move(exe);
    p.parent = parent;
    return p;
  };
  // 71 has no record of its own and relies on that of 70, which is handled first. If records were
  // erased while answers were still being worked out, 71 would find nothing and go to "/".
  world.sys.procs = {
      {50, in("/usr/bin/firefox", 1)},  // still listed
      {51, in("/bin/sh", 50)},          // child of a listed app
      {70, in("/usr/bin/oldapp", 1)},   // dropped from the list
      {71, in("/bin/sh", 70)},          // its child, listed after it
      {80, in("/usr/bin/stray", 1)},    // in the group without a record
  };
  world.w.origins = {{50, {"100", "/f.scope"}}, {70, {"100", "/old.scope"}}};
  release(world.w);
  EXPECT_EQ(world.sys.callsStarting("restoreOne"),
            (std::vector<std::string>{"restoreOne /cg 70 /old.scope",
                                      "restoreOne /cg 71 /old.scope", "restoreOne /cg 80 /"}));
  // One write after all the moves, not one per process. The record of 70 is gone and that of 50,
  // which stays, is kept.
  EXPECT_EQ(world.sys.callsStarting("writeOrigins"),
            std::vector<std::string>{"writeOrigins 50 100 /f.scope"});
}

TEST(Release, RewritesTheOriginsFileEvenWhenNothingMoves) {
  struct Case {
    const char* fault;
    bool noApps;
  };
  for (const Case& c : {Case{.fault = "unchanged list skips the file", .noApps = false},
                        Case{.fault = "group read without applications", .noApps = true}}) {
    SCOPED_TRACE(c.fault);
    World world;
    if (c.noApps) world.w.dir.clear();
    // The process matches, so with applications on it stays and nothing moves. Without a group
    // directory, release passes on an empty list and does not read the group, yet the file is
    // still written once.
    world.sys.procs[50] = {.exe = "/usr/bin/firefox", .cgroup = "/korvelin-split"};
    world.w.origins = {{50, {"100", "/f.scope"}}};
    release(world.w);
    EXPECT_TRUE(world.sys.callsStarting("restoreOne").empty());
    EXPECT_EQ(world.sys.callsStarting("cgroupPIDs").size(), c.noApps ? 0u : 1u);
    EXPECT_EQ(world.sys.callsStarting("writeOrigins").size(), 1u);
  }
}

TEST(Rescan, CapturesByTheExecutableLinkAlone) {
  World world;
  world.sys.procs = {
      {50, app("/usr/bin/firefox")},
      {51, app("/usr/bin/vim")},
      {52, {.exe = "/opt/app/bin/app", .cgroup = "/korvelin-split"}},
  };
  // Three kinds of record: 52 is alive and already in the group, 60 has no process, and 50 is a
  // live PID whose recorded start "77" is not its own "100".
  world.w.origins = {{52, {"100", "/a.scope"}}, {60, {"100", "/gone.scope"}},
                     {50, {"77", "/reused.scope"}}};
  // Captures run before ended records are dropped, so 50 already has its fresh record when start
  // times are compared and does not lose it.
  rescan(world.w);
  EXPECT_EQ(world.sys.callsStarting("writeProcs"),
            std::vector<std::string>{"writeProcs /cg/korvelin-split 50"});
  // A process off the list costs one link read and nothing else.
  EXPECT_EQ(world.sys.reads.count("procExe 51"), 1u);
  // The UID is read after the list lookup, the group when a match is moved, and the start time for
  // a move or an existing record. 51 gets to none of these.
  EXPECT_EQ(world.sys.reads.count("procUID 51") + world.sys.reads.count("procCgroup 51") +
                world.sys.reads.count("procStart 51") + world.sys.reads.count("procParent 51"),
            0u);
  // The ended process's record goes; the reused PID got a fresh one on capture.
  EXPECT_FALSE(world.w.origins.contains(60));
  EXPECT_EQ(world.w.origins.at(50).path, "/user.slice/app.scope");
  EXPECT_EQ(world.w.origins.at(52).path, "/a.scope");
}

TEST(Rescan, SkipsEverythingWithoutApplications) {
  struct Case {
    const char* fault;
    bool noApps;
    splitRules rules;
  };
  const Case cases[] = {
      {.fault = "scan without a group", .noApps = true, .rules = listedApps()},
      {.fault = "scan of a list without applications", .noApps = false,
       .rules = {.domains = {"example.com"}, .uid = kOwner}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    World world;
    world.w.rules = c.rules;
    if (c.noApps) world.w.dir.clear();
    world.sys.procs[50] = app("/usr/bin/firefox");
    world.w.origins = {{60, {"100", "/gone.scope"}}};
    rescan(world.w);
    EXPECT_TRUE(world.sys.calls.empty());
    EXPECT_TRUE(world.sys.reads.empty());
    // Ended records are dropped at the end of a scan that runs, so one that returns early leaves
    // even this stale record alone.
    EXPECT_TRUE(world.w.origins.contains(60));
  }
}

namespace {

// The fake host changed step by step as the kernel would change it, each
// change noted as the process connector reports it. A move out of the group
// is reported by nothing.
struct Changes {
  World& world;
  std::vector<pid_t> reported;
  // Counts up from 500, so a forked process has a start time unlike the default "100" and unlike
  // any earlier fork. That is how a PID used twice can be told apart.
  int starts = 500;

  bool has(pid_t pid) const { return world.sys.procs.contains(pid); }
  // The child copies executable, UID and group from its parent, as on a real fork, so a child of a
  // grouped process is born in the group. A missing parent or a PID in use makes the step do
  // nothing, which lets the steps run in any order.
  void fork(pid_t parent, pid_t child) {
    if (!has(parent) || has(child)) return;
    FakeProc born = world.sys.procs.at(parent);
    born.parent = parent;
    born.start = std::to_string(starts++);
    world.sys.procs[child] = born;
    reported.push_back(child);
  }
  void exec(pid_t pid, const std::string& exe) {
    if (!has(pid)) return;
    world.sys.procs[pid].exe = exe;
    reported.push_back(pid);
  }
  void setuid(pid_t pid, int uid) {
    if (!has(pid)) return;
    world.sys.procs[pid].uid = uid;
    reported.push_back(pid);
  }
  // The PID is reported after the process has gone, so the scan finds no executable and drops it
  // from the matching set.
  void exit(pid_t pid) {
    if (world.sys.procs.erase(pid) > 0) reported.push_back(pid);
  }
  // Left out of `reported` deliberately: the scan must find this one by comparing its matching set
  // with the group's own list.
  void moveOut(pid_t pid) {
    if (has(pid)) world.sys.procs[pid].cgroup = "/user.slice/moved.scope";
  }
  // The scan that relies on the report, which it empties.
  void scan() { rescanChanged(world.w, std::exchange(reported, {})); }
};

// What a full scan would still capture: matching processes outside the group.
std::vector<pid_t> missed(World& world) {
  // Works from the fake's processes and `matches` alone, not from the watcher's matching set, so a
  // mistake in that set cannot hide itself here.
  std::vector<pid_t> out;
  for (const auto& [pid, p] : world.sys.procs)
    if (matches(world.w, pid) && p.cgroup != kGroupPath) out.push_back(pid);
  return out;
}

struct Step {
  const char* what;
  void (*act)(Changes&);
};

// Root's listed program 10, the owner's unlisted shells 31 and 33.
const Step kSteps[] = {
    {"10 forks 20", [](Changes& c) { c.fork(10, 20); }},
    {"20 execs the listed program", [](Changes& c) { c.exec(20, "/usr/lib/firefox/firefox"); }},
    {"20 takes the owner's UID", [](Changes& c) { c.setuid(20, kOwner); }},
    {"10 takes the owner's UID", [](Changes& c) { c.setuid(10, kOwner); }},
    {"10 is moved out of the group", [](Changes& c) { c.moveOut(10); }},
    {"20 ends and 33 forks into its PID", [](Changes& c) { c.exit(20); c.fork(33, 20); }},
};
constexpr size_t kStepCount = std::size(kSteps);

// At the first scan nothing matches: 10 runs a listed program as root, and the other two are
// unlisted. The matching set starts empty, and each later capture comes from a step. The argument
// is returned so that the call can initialise `Changes`.
World& startingWorld(World& world) {
  world.sys.procs = {
      {10, {.exe = "/usr/bin/firefox", .uid = 0}},
      {31, app("/bin/bash")},
      {33, app("/usr/bin/vim")},
  };
  rescan(world.w);
  return world;
}

}  // namespace

// Every order of the steps, with a scan after any subset of them and always
// after the last: each scan leaves nothing that a full scan would capture.
TEST(RescanChanged, FindsWhatAFullScanFindsInEveryOrder) {
  std::array<size_t, kStepCount> order;
  // next_permutation stops after the last order in sorting sequence, so all 720 are visited only
  // when it starts from the ascending one.
  std::iota(order.begin(), order.end(), size_t{0});
  int runs = 0;
  do {
    // Bit i of `scans` asks for a scan after step i. With six steps the first five have a bit,
    // giving 32 masks: mask 5, binary 00101, scans after steps 0 and 2, and then after step 5 like
    // every mask.
    for (unsigned scans = 0; scans < (1u << (kStepCount - 1)); ++scans) {
      World world;
      Changes changes{startingWorld(world)};
      std::string trace;
      for (size_t i = 0; i < kStepCount; ++i) {
        kSteps[order[i]].act(changes);
        trace += std::string(kSteps[order[i]].what) + "; ";
        if (i + 1 < kStepCount && !(scans & (1u << i))) continue;
        changes.scan();
        trace += "scan; ";
        // Stops at the first failure, with the steps and scans so far in the message, so that the
        // order can be replayed by hand.
        ASSERT_EQ(missed(world), std::vector<pid_t>{}) << trace;
      }
      ++runs;
    }
  } while (std::next_permutation(order.begin(), order.end()));
  // Guards the loops themselves: 720 orders times 32 masks is 23040 runs, and fewer would mean
  // that some order was skipped.
  EXPECT_EQ(runs, 720 * 32);
}

TEST(RescanChanged, ReadsNothingOfAnUnchangedProcess) {
  World world;
  startingWorld(world);
  Changes changes{world};
  changes.setuid(10, kOwner);
  changes.scan();
  // Needed for the check below to mean anything: with an empty matching set the scan would not
  // even read the group's list.
  ASSERT_EQ(world.sys.procs.at(10).cgroup, kGroupPath);
  world.sys.calls.clear();
  world.sys.reads.clear();
  changes.scan();
  // The captured process is checked through the group's own list alone.
  EXPECT_EQ(world.sys.calls, std::vector<std::string>{"cgroupPIDs /cg/korvelin-split"});
  EXPECT_TRUE(world.sys.reads.empty());
}

TEST(RescanChanged, ForgetsOnlyOriginsOfEndedProcesses) {
  World world;
  startingWorld(world);
  Changes changes{world};
  changes.setuid(10, kOwner);
  changes.scan();
  world.w.origins[77] = {"100", "/gone.scope"};  // ended unreported: kept until a full scan
  // 10 is now both missing from the group's list and reported as changed. It is read once all the
  // same, as the two lists are merged without repeats, and its record goes because its start time
  // can no longer be read as "100".
  changes.exit(10);
  changes.scan();
  EXPECT_FALSE(world.w.origins.contains(10));
  EXPECT_TRUE(world.w.origins.contains(77));
  EXPECT_FALSE(world.w.matching.contains(10));
}

TEST(Load, FailureKeepsEverythingButSaysSo) {
  World world;
  world.sys.list = fail("список исключений доступен на запись чужим");
  world.w.added["192.0.2.1"] = world.sys.clock;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load(world.w));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "KORVELIN split: список исключений доступен на запись чужим\n");
  EXPECT_EQ(world.w.rules.names, listedApps().names);
  EXPECT_EQ(world.w.added.size(), 1u);
  // The list is read before anything is touched, so a failure leaves no trace in the sets or the
  // groups: no flush, no move, no write.
  EXPECT_EQ(world.sys.calls, std::vector<std::string>{"loadSplit /home/u/list.json"});
}

TEST(Load, NewRulesRefillTheSetsAndRegroup) {
  World world;
  world.sys.list = splitRules{.names = {"vim"},
                              .ips = {"192.0.2.1"},
                              .nets = {"10.0.0.0/8"},
                              .ips6 = {"2001:db8::1"},
                              .nets6 = {"2001:db8:1::/48"},
                              .uid = kOwner};
  world.sys.procs = {{50, {.exe = "/usr/bin/firefox", .cgroup = "/korvelin-split"}},
                     {51, app("/usr/bin/vim")}};
  world.w.origins = {{50, {"100", "/f.scope"}}};
  world.w.added["192.0.2.1"] = world.sys.clock;
  world.w.added6["2001:db8::2"] = world.sys.clock;
  world.w.state.Addrs = 5;
  EXPECT_TRUE(load(world.w));
  // The order matters. Sets are flushed before they are refilled, and single addresses go into the
  // network sets along with the networks. The release comes before the scan: 50 leaves under the
  // new rules, then 51 is captured, its record appended before the move.
  EXPECT_EQ(world.sys.calls,
            (std::vector<std::string>{
                "loadSplit /home/u/list.json", "nftFlush addrs", "nftFlush nets",
                "nftFlush addrs6", "nftFlush nets6", "nftAdd nets 192.0.2.1,10.0.0.0/8 ",
                "nftAdd nets6 2001:db8::1,2001:db8:1::/48 ", "cgroupPIDs /cg/korvelin-split",
                "restoreOne /cg 50 /f.scope", "writeOrigins ", "processIDs",
                "appendOrigin 51 100 /user.slice/app.scope", "writeProcs /cg/korvelin-split 51",
                "writeOrigins 51 100 /user.slice/app.scope"}));
  // The sets these entries stood for have just been flushed, so keeping them would claim addresses
  // that are no longer there.
  EXPECT_TRUE(world.w.added.empty());
  EXPECT_TRUE(world.w.added6.empty());
  EXPECT_EQ(world.w.state.Addrs, 5);  // until the next batch counts anew
}

TEST(Load, RootOwnedListReleasesEveryone) {
  World world;
  // Without names or paths nothing matches, whatever the UID, so release sends everyone away: 50
  // by its own record, and 51 by that of its parent.
  world.sys.list = splitRules{.domains = {"example.com"}, .uid = 0};
  world.sys.procs = {{50, {.exe = "/usr/bin/firefox", .uid = 0, .cgroup = "/korvelin-split"}},
                     {51, {.exe = "/bin/sh", .parent = 50, .cgroup = "/korvelin-split"}}};
  world.w.origins = {{50, {"100", "/f.scope"}}};
  // Set to fail so that an nft run made for an empty list would show up as a warning on stderr.
  world.sys.nftResult = fail("nft: Error: No such file or directory");
  testing::internal::CaptureStderr();
  load(world.w);
  // No addresses or networks: no nft run for the set, so nothing to report.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(world.sys.callsStarting("restoreOne"),
            (std::vector<std::string>{"restoreOne /cg 50 /f.scope",
                                      "restoreOne /cg 51 /f.scope"}));
}

TEST(Load, RefusedNetworksSaidOnOneLine) {
  World world;
  world.sys.list = splitRules{.ips = {"192.0.2.1"}, .uid = kOwner};
  world.sys.nftResult = fail("nft: Error: Could not process rule");
  testing::internal::CaptureStderr();
  load(world.w);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "KORVELIN split: nft: Error: Could not process rule\n");
  // A refused set is only warned about and load goes on. The one write comes from the release; the
  // scan after it returns at once, as the list has no applications.
  EXPECT_EQ(world.sys.callsStarting("writeOrigins").size(), 1u);
}

// A process held in an exec of a marked file still runs its former program
// (here a shell); only the owner's is moved, and only where applications are on.
TEST(CaptureHeld, MovesTheOwnersProcessBeforeItsExec) {
  struct Case {
    const char* fault;
    pid_t pid = 50;
    FakeProc proc = app("/bin/bash");
    bool noApps = false;
    bool want = true;
  };
  // No row sets `same`, so the held process is judged by its UID alone. The last row returns false
  // because nothing was moved: it must not enter `held`, or a later settling could send away a
  // process that this hold did not bring in.
  const Case cases[] = {
      {.fault = "held process of the owner left outside"},
      {.fault = "another user's process moved", .proc = {.exe = "/bin/bash", .uid = kOwner + 1},
       .want = false},
      {.fault = "moved without applications", .noApps = true, .want = false},
      {.fault = "PID 1 moved", .pid = 1, .want = false},
      {.fault = "watcher moved itself", .pid = 4000, .want = false},
      {.fault = "process in the group counted as moved",
       .proc = {.exe = "/bin/bash", .cgroup = "/korvelin-split"}, .want = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    World world;
    world.sys.procs[c.pid] = c.proc;
    if (c.noApps) world.w.dir.clear();
    EXPECT_EQ(captureHeld(world.w, {.pid = c.pid, .until = world.sys.clock + kHoldLimit}), c.want);
    EXPECT_EQ(world.w.held.contains(c.pid), c.want);
    EXPECT_EQ(world.w.origins.contains(c.pid), c.want);
    EXPECT_EQ(world.sys.procs[c.pid].cgroup == "/korvelin-split",
              c.want || c.proc.cgroup == "/korvelin-split");
  }
}

// What the gate tells of a hold beyond its PID: a hold whose time has
// passed, or of a set-ID file, moves nothing; a PID that names another
// process before the move is not moved, and one that does right after it
// (the held process killed, its PID taken) goes back at once.
TEST(CaptureHeld, MovesOnlyTheHeldProcessWithinItsTime) {
  struct Case {
    const char* fault;
    std::chrono::milliseconds left = 50ms;  ///< of the hold's time, when the watcher looks
    bool setID = false;
    // captureHeld asks twice, before and after the move: 2 passes both looks, 1 fails the second
    // and forces the way back, 0 fails the first so that nothing moves.
    int sameUntil = 2;                      ///< answers of the pidfd that say "the same"
    int uidAfter = kOwner;                  ///< the PID's real UID once moved
    bool moved = true;                      ///< went in, and stays
    bool back = false;                      ///< went in and came back out
  };
  const Case cases[] = {
      {.fault = "a hold within its time left outside"},
      {.fault = "an expired hold moved", .left = 0ms, .moved = false},
      {.fault = "a set-ID start moved while held", .setID = true, .moved = false},
      {.fault = "a PID taken over before the move moved", .sameUntil = 0, .moved = false},
      {.fault = "a PID taken over during the move kept", .sameUntil = 1, .moved = false,
       .back = true},
      {.fault = "another user's process kept", .uidAfter = kOwner + 1, .moved = false,
       .back = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    World world;
    world.sys.procs[50] = app("/bin/bash");
    int answers = 0;
    auto same = [&] {
      // The first answer comes before the move and the second after it, so the UID changes in
      // between. It takes effect at once because captureHeld calls `same` before it reads the UID.
      if (answers > 0) world.sys.procs[50].uid = c.uidAfter;  // the look after the move
      return answers++ < c.sameUntil;
    };
    HeldStart start{.pid = 50, .until = world.sys.clock + c.left, .setID = c.setID, .same = same};
    EXPECT_EQ(captureHeld(world.w, start), c.moved);
    EXPECT_EQ(world.w.held.contains(50), c.moved);
    EXPECT_EQ(world.w.origins.contains(50), c.moved);
    EXPECT_EQ(world.sys.procs[50].cgroup, c.moved ? "/korvelin-split" : "/user.slice/app.scope");
    // A process that was sent back ends in the same group as one that was not moved, so the
    // restore call is what tells the two apart.
    EXPECT_EQ(world.sys.callsStarting("restoreOne").size(), c.back ? 1u : 0u);
  }
}

// After the hold: the exec event settles the process at once; without one
// (a failed exec) the second scan tick does. A process that matches, or is
// the child of one that does, stays; one that left the group is not touched.
TEST(SettleHeld, SendsBackWhatTheExecDidNotMakeListed) {
  struct Case {
    const char* fault;
    FakeProc after;       ///< the process once its exec is over
    bool event = true;    ///< an exec event came
    bool matched = false; ///< what capture said at that event
    bool leftGroup = false;
    std::string want;     ///< its group in the end
  };
  const Case cases[] = {
      {.fault = "exec of another program left in the group", .after = app("/usr/bin/vim"),
       .want = "/user.slice/app.scope"},
      {.fault = "listed program sent back", .after = app("/usr/bin/firefox"), .matched = true,
       .want = "/korvelin-split"},
      {.fault = "failed exec left in the group", .after = app("/bin/bash"), .event = false,
       .want = "/user.slice/app.scope"},
      {.fault = "child of a listed program sent away", .after = app("/bin/bash", 40),
       .event = false, .want = "/korvelin-split"},
      {.fault = "process moved that had left the group", .after = app("/bin/bash"),
       .event = false, .leftGroup = true, .want = "/other.scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    World world;
    // The listed program itself is outside the group here. That does not matter to its child,
    // which stays because an ancestor matches, not because one was captured.
    world.sys.procs[40] = app("/usr/bin/firefox");
    world.sys.procs[50] = app("/bin/bash", c.after.parent);
    ASSERT_TRUE(captureHeld(world.w, {.pid = 50, .until = world.sys.clock + kHoldLimit}));
    FakeProc& now = world.sys.procs[50];
    now.exe = c.after.exe;
    if (c.leftGroup) now.cgroup = "/other.scope";
    if (c.event) {
      settleHeld(world.w, 50, c.matched);
    } else {
      // The first tick only shifts the process from `held` to `heldBefore`, which gives an exec
      // still in progress a full tick to finish; the second one settles it.
      settleHeldTick(world.w);
      EXPECT_EQ(world.sys.callsStarting("restoreOne").size(), 0u)
          << "settled before its exec was over";
      settleHeldTick(world.w);
    }
    EXPECT_EQ(world.sys.procs[50].cgroup, c.want);
    // Holds in each row, also where the process stays: once settled it is no longer tracked, so a
    // later tick cannot judge it again.
    EXPECT_TRUE(world.w.held.empty() && world.w.heldBefore.empty());
  }
}

// The gate is offered each matching process once: a full scan offers all of
// them again, the scan of what changed only those that match anew.
TEST(Rescan, NotesNewlyMatchingForTheGate) {
  World world;
  world.sys.procs = {{50, app("/usr/bin/firefox")}, {60, app("/usr/bin/vim")}};
  rescan(world.w);
  EXPECT_EQ(world.w.newlyMatching, std::vector<pid_t>{50});
  // Scans append to this list and do not empty it, so the test clears it between them.
  world.w.newlyMatching.clear();
  // 50 is read again and still matches, but it is already in the matching set, so it is not noted
  // a second time.
  rescanChanged(world.w, {50, 60});
  EXPECT_EQ(world.w.newlyMatching, std::vector<pid_t>{});
  world.sys.procs[60].exe = "/usr/bin/firefox";
  world.sys.procs[70] = app("/opt/app/bin/app");
  rescanChanged(world.w, {60, 70});
  EXPECT_EQ(world.w.newlyMatching, (std::vector<pid_t>{60, 70}));
  world.w.newlyMatching.clear();
  // A full scan empties the matching set first, so each match counts as new again, including the
  // three already in the group.
  rescan(world.w);
  EXPECT_EQ(world.w.newlyMatching, (std::vector<pid_t>{50, 60, 70}));
}
