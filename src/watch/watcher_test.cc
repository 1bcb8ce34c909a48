#include "watch/watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sys/strings.h"
#include "testing/fakes.h"
#include "watch/gate/exec_gate.h"

// Each test runs the loop in a forked child: it blocks signals, starts tasks
// and ends the process, none of which a test binary can share.

namespace {

using namespace std::chrono_literals;

splitRules listedApps() {
  return {.names = {"firefox"}, .domains = {"example.com"}, .ips = {"192.0.2.1"}, .uid = 1000};
}

// The calls the loop's own thread makes, in order; tasks log beside them.
std::vector<std::string> loopCalls(const std::vector<std::string>& seen) {
  std::vector<std::string> out;
  for (const std::string& line : seen)
    if (!line.starts_with("resolveAll") && !line.starts_with("procEvents") &&
        !line.starts_with("dnsSnoop"))
      out.push_back(line);
  return out;
}

bool contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::ranges::find(lines, line) != lines.end();
}

}  // namespace

TEST(SplitWatch, ListThatFailsToLoadEndsItBeforeAnythingElse) {
  FakeSystem fake;
  fake.list = fail("список исключений — не обычный файл");
  WatcherChild child(fake);
  EXPECT_EQ(child.exitStatus(), 1);
  EXPECT_EQ(child.stderrText(), "KORVELIN: список исключений — не обычный файл\n");
  EXPECT_EQ(child.seen(), std::vector<std::string>{"loadSplit /home/u/list.json"});
}

TEST(SplitWatch, StartsInOrderReloadsOnHangupAndRestoresOnTermination) {
  struct Case {
    const char* fault;
    std::optional<splitState> published;
    int stopSignal;
    std::vector<std::string> wantStart;  // the loop's calls up to the first status
  };
  const Case cases[] = {
      {.fault = "applications off though the split start put the rule in",
       .published = splitState{.Apps = true, .Addrs = 3},
       .stopSignal = SIGTERM,
       .wantStart = {"loadSplit /home/u/list.json", "readOrigins", "readState", "splitDir",
                     "processIDs", "appendOrigin 50 100 /user.slice/app.scope",
                     "writeProcs /cg/korvelin-split 50",
                     "writeOrigins 50 100 /user.slice/app.scope", "cgroupPIDs /cg/korvelin-split",
                     R"(writeState {"pid":4000,"apps":true,"procs":1,"addrs":0,"error":"","at":0})"}},
      {.fault = "applications captured without a status file",
       .stopSignal = SIGINT,
       .wantStart = {"loadSplit /home/u/list.json", "readOrigins", "readState",
                     R"(writeState {"pid":4000,"apps":false,"procs":0,"addrs":0,"error":"","at":0})"}},
      {.fault = "split start's error code dropped",
       .published = splitState{.PID = 0, .Apps = false, .Error = "apps-unsupported"},
       .stopSignal = SIGTERM,
       .wantStart = {"loadSplit /home/u/list.json", "readOrigins", "readState",
                     R"(writeState {"pid":4000,"apps":false,"procs":0,"addrs":0,"error":"apps-unsupported","at":0})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    FakeSystem fake;
    fake.list = listedApps();
    fake.published = c.published;
    fake.procs[50] = {.exe = "/usr/bin/firefox"};
    WatcherChild child(fake);
    ASSERT_TRUE(child.waitFor("writeState"));
    EXPECT_EQ(loopCalls(child.seen()), c.wantStart);
    size_t started = child.seen().size();
    child.signal(SIGHUP);
    ASSERT_TRUE(child.waitFor("writeState"));
    std::vector<std::string> reload(child.seen().begin() + started, child.seen().end());
    EXPECT_EQ(loopCalls(reload).front(), "loadSplit /home/u/list.json");
    EXPECT_TRUE(contains(reload, "nftAdd nets 192.0.2.1 "));
    EXPECT_EQ(loopCalls(reload).back(), c.wantStart.back());
    // The tasks: answers always, exec events with applications only, and a
    // resolution at start and after the reload.
    bool apps = c.published && c.published->Apps;
    ASSERT_TRUE(child.waitUntil([&](const std::vector<std::string>& seen) {
      return std::ranges::count(seen, "resolveAll example.com") == 2 &&
             contains(seen, "dnsSnoop") && (!apps || contains(seen, "procEvents"));
    }));
    child.signal(c.stopSignal);
    EXPECT_EQ(child.exitStatus(), 0);
    std::vector<std::string> end = loopCalls(child.seen());
    EXPECT_EQ(std::vector<std::string>(end.end() - 2, end.end()),
              (std::vector<std::string>{"restoreSplit", "removePidFile"}));
    EXPECT_EQ(contains(child.seen(), "procEvents"), apps);
    EXPECT_EQ(child.stderrText(), "");
  }
}

TEST(SplitWatch, SignalsDuringTheStartWaitForTheLoop) {
  struct Case {
    const char* fault;
    int sig;
  } cases[] = {
      {.fault = "a reload during the start ended the watcher", .sig = SIGHUP},
      {.fault = "a stop during the start left the group unrestored", .sig = SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    FakeSystem fake;
    fake.list = listedApps();
    fake.whileLoading = [sig = c.sig] { ::raise(sig); };
    WatcherChild child(fake);
    if (c.sig == SIGHUP) {
      ASSERT_TRUE(child.waitUntil([](const std::vector<std::string>& seen) {
        return std::ranges::count(loopCalls(seen), "loadSplit /home/u/list.json") == 2;
      })) << "no reload";
      child.signal(SIGTERM);
    }
    EXPECT_EQ(child.exitStatus(), 0);
    std::vector<std::string> end = loopCalls(child.seen());
    ASSERT_GE(end.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(end.end() - 2, end.end()),
              (std::vector<std::string>{"restoreSplit", "removePidFile"}));
  }
}

// A reload and a stop both pending when the loop starts, and a resolution
// result ready beside them: the stop goes first, and the list is not loaded
// again.
TEST(SplitWatch, APendingStopGoesBeforeAPendingReload) {
  FakeSystem fake;
  fake.list = listedApps();
  fake.resolved = {"198.51.100.1"};
  fake.whileLoading = [] {
    ::raise(SIGHUP);
    ::raise(SIGTERM);
  };
  WatcherChild child(fake);
  EXPECT_EQ(child.exitStatus(), 0);
  std::vector<std::string> calls = loopCalls(child.seen());
  EXPECT_EQ(std::ranges::count(calls, "loadSplit /home/u/list.json"), 1) << "reloaded first";
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"restoreSplit", "removePidFile"}));
}

TEST(SplitWatch, EventsReachTheirHandlers) {
  FakeSystem fake;
  fake.list = listedApps();
  fake.published = splitState{.Apps = true};
  fake.procs[77] = {.exe = "/usr/bin/firefox", .listed = false};  // started after the scan
  fake.resolved = {"198.51.100.1"};
  fake.execFeed = [](BoundedQueue<pid_t>& pids, ChangeLog&) {
    pids.tryPush(77);
    return FakeSystem::idle();
  };
  fake.answerFeed = [](BoundedQueue<dnsAnswer>& answers) {
    answers.tryPush({.name = "example.net", .ips = {"203.0.113.8"}});
    answers.tryPush({.name = "mail.example.com", .ips = {"203.0.113.7"}});
    return FakeSystem::idle();
  };
  WatcherChild child(fake);
  std::set<std::string> due = {"writeProcs /cg/korvelin-split 77",
                               "nftAdd addrs 203.0.113.7 1h", "nftAdd addrs 198.51.100.1 1h"};
  while (!due.empty()) {
    ASSERT_TRUE(child.waitFor("")) << "still due: " << *due.begin();
    due.erase(child.seen().back());
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.exitStatus(), 0);
  // The answer for an unlisted domain was queued first, so it was served first.
  for (const std::string& line : child.seen()) EXPECT_EQ(line.find("203.0.113.8"), line.npos);
  EXPECT_EQ(child.stderrText(), "");
}

TEST(SplitWatch, FailedTasksLeaveTheLoopRunning) {
  FakeSystem fake;
  fake.list = listedApps();
  fake.published = splitState{.Apps = true};
  fake.execFeed = [](BoundedQueue<pid_t>&, ChangeLog&) { return Error{"socket: Operation not permitted"}; };
  fake.answerFeed = [](BoundedQueue<dnsAnswer>&) { return Error{"bind: No such device"}; };
  WatcherChild child(fake);
  ASSERT_TRUE(child.waitFor("writeState"));
  const std::set<std::string> want = {
      "KORVELIN split: события процессов недоступны, только опрос: "
      "socket: Operation not permitted",
      "KORVELIN split: DNS-ответы не слышно, только резолв: bind: No such device"};
  std::set<std::string> got;
  // The tasks write their line as they end, in their own time.
  for (int attempt = 0; attempt < 2000 && got.size() < want.size(); ++attempt) {
    std::this_thread::sleep_for(5ms);
    got.clear();
    std::string text = child.stderrText();
    for (auto line : splitAll(text, '\n'))
      if (!line.empty()) got.insert(std::string(line));
  }
  EXPECT_EQ(got, want);
  child.signal(SIGHUP);
  ASSERT_TRUE(child.waitFor("writeState"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.exitStatus(), 0);
}

TEST(SplitWatch, TimersRescanAndResolveAgain) {
  struct Case {
    const char* fault;
    std::vector<std::string> domains;
    bool wantResolve;
  };
  const Case cases[] = {
      {.fault = "domains resolved once only", .domains = {"example.com"}, .wantResolve = true},
      {.fault = "resolution started for a list without domains", .wantResolve = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    FakeSystem fake;
    fake.list = splitRules{.names = {"firefox"}, .domains = c.domains, .uid = 1000};
    fake.published = splitState{.Apps = true};
    WatcherChild child(fake, {.rescan = 5ms, .resolve = 1ms});
    // Status at start, then after each rescan tick, each after a scan.
    for (int status = 0; status < 3; ++status) {
      ASSERT_TRUE(child.waitFor("processIDs"));
      ASSERT_TRUE(child.waitFor("writeState"));
    }
    // Resolutions log from their own tasks, so they are awaited rather than
    // counted; without domains, none may have come by the end.
    if (c.wantResolve) {
      EXPECT_TRUE(child.waitUntil([](const std::vector<std::string>& seen) {
        return std::ranges::count(seen, "resolveAll example.com") >= 2;
      }));
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.exitStatus(), 0);
    if (!c.wantResolve) {
      EXPECT_FALSE(contains(child.seen(), "resolveAll "));
    }
  }
}

// A stand-in gate that reports held execs as fast as its socket takes them,
// each of another of the owner's processes, and each move of one takes as
// long as on a kernel that migrates slowly: the gate alone could fill every
// turn. The other sources still get theirs: an answer is learned and the
// scan ticks run and write the status.
TEST(SplitWatch, AFloodOfHeldStartsLeavesTheOtherSourcesTheirTurn) {
  static_assert(sizeof(GateMessage) == 24, "the stand-in packs the message by hand");
  TempDir dir;
  std::string gate = writeWithMode(dir, "gate", R"(#!/usr/bin/python3
import socket, struct
link = socket.socket(fileno=0)
def message(kind, value, until=0):
    return struct.pack("=IiI4xq", kind, value, 0, until)
link.send(message(1, 0))
n = 0
while True:
    link.send(message(5, 100 + n % 1000, 2**62))
    n += 1
)", 0755);
  FakeSystem fake;
  fake.list = listedApps();
  fake.published = splitState{.Apps = true};
  for (pid_t pid = 100; pid < 1100; ++pid) fake.procs[pid] = {.exe = "/bin/bash", .listed = false};
  fake.moveCost = 12ms;
  fake.answerFeed = [](BoundedQueue<dnsAnswer>& answers) {
    std::this_thread::sleep_for(500ms);  // the flood is on by then
    answers.tryPush({.name = "mail.example.com", .ips = {"203.0.113.7"}});
    return FakeSystem::idle();
  };
  WatcherChild child(fake, {.rescan = 100ms}, gate);
  auto until = Clock::now() + 10s;
  size_t moves = 0, statuses = 0;
  bool learned = false;
  ASSERT_TRUE(child.waitUntil([&](const std::vector<std::string>& seen) {
    const std::string& line = seen.empty() ? "" : seen.back();
    moves += line.starts_with("writeProcs");
    statuses += learned && line.starts_with("writeState");
    learned = learned || line == "nftAdd addrs 203.0.113.7 1h";
    return (learned && statuses >= 3) || Clock::now() > until;
  }));
  EXPECT_GE(moves, 10u) << "the flood never got going";
  EXPECT_TRUE(learned) << "the answer waited behind the gate";
  EXPECT_GE(statuses, 3u) << "the ticks waited behind the gate";
  child.signal(SIGTERM);
  EXPECT_EQ(child.exitStatus(), 0);
}

namespace {

// A stand-in gate: says it is ready, then answers a sync or not, or ends at once.
std::string standInGate(const TempDir& dir, const char* behaviour) {
  return writeWithMode(dir, "gate", std::string(R"(#!/usr/bin/python3
import socket, struct, sys, time
link = socket.socket(fileno=0)
behaviour = ")") + behaviour + R"("
if behaviour == "ends":
    sys.exit(1)
link.send(struct.pack("=IiI4xq", 1, 0, 0, 0))
while True:
    kind, value = struct.unpack("=Ii", link.recv(24)[:8])
    if kind == 9 and behaviour == "syncs":
        link.send(struct.pack("=IiI4xq", 10, value, 0, 0))
)", 0755);
}

// 1 when the watcher said it is ready, 0 when it closed the socket without
// a word, -1 when nothing came within `limit`.
int readiness(const Fd& link, std::chrono::milliseconds limit) {
  pollfd p{.fd = link.get(), .events = POLLIN};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
  char word = 0;
  return ::recv(link.get(), &word, 1, 0) == 1 ? 1 : 0;
}

}  // namespace

// The split start waits for the watcher's word that it is ready: the first
// scan has run and the gate, where one runs, holds the marks. A gate that
// never takes them keeps the word back; one that ends is not waited for.
TEST(SplitWatch, SaysItIsReadyOnceScannedAndTheGateHoldsItsMarks) {
  struct Case {
    const char* fault;
    const char* gate;  // the stand-in's behaviour; none for no gate
    int want;
  };
  const Case cases[] = {
      {"no word from a watcher without a gate", nullptr, 1},
      {"a word before the gate holds the marks", "silent", -1},
      {"no word once the gate holds them", "syncs", 1},
      {"a wait for a gate that has ended", "ends", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    std::string gate = c.gate ? standInGate(dir, c.gate) : "";
    FakeSystem fake;
    fake.list = listedApps();
    fake.published = splitState{.Apps = true};
    fake.procs[100] = {.exe = "/usr/bin/firefox"};
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    Fd ours(ends[0]);
    WatcherChild child(fake, {}, gate, ends[1]);
    ::close(ends[1]);
    ASSERT_TRUE(child.waitFor("writeState"));
    EXPECT_EQ(readiness(ours, 1s), c.want);
    EXPECT_TRUE(contains(child.seen(), "writeProcs " + kDir + " 100"))
        << "the running program is in the group by then";
    child.signal(SIGTERM);
    EXPECT_EQ(child.exitStatus(), 0);
  }
}
