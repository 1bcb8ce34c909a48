#include "watch/proc_events.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sys/fd.h"
#include "sys/process.h"
#include "testing/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t fork_ = 1, exec_ = 2, uid_ = 4, sid_ = 0x80, comm_ = 0x200,
                   exit_ = 0x80000000;

// One netlink message carrying a process event as the connector lays it out.
struct Event {
  uint32_t kind = exec_;
  uint32_t pid = 0;   // the thread that acted
  uint32_t tgid = 0;  // its process
  uint32_t childPid = 0;   // fork: the new thread
  uint32_t childTgid = 0;  // fork: its process
  uint32_t index = 1;
  uint32_t value = 1;
  size_t payload = 60;  // bytes after the netlink header
  uint32_t length = 0;  // netlink length when not the true one
  bool pad = true;      // pad the message to a multiple of 4
};

Bytes message(const Event& e) {
  Bytes b(16 + e.payload, 0);
  auto put = [&](size_t at, uint32_t v) {
    if (at + 4 <= b.size()) std::memcpy(&b[at], &v, 4);
  };
  put(0, e.length ? e.length : static_cast<uint32_t>(b.size()));
  put(16 + 0, e.index);
  put(16 + 4, e.value);
  put(16 + 20, e.kind);
  put(16 + 36, e.pid);
  put(16 + 40, e.tgid);
  put(16 + 44, e.childPid);
  put(16 + 48, e.childTgid);
  if (e.pad) b.resize((b.size() + 3) & ~size_t{3});
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(ParseProcEvents, ReportsExecsOfWellFormedDatagrams) {
  struct Case {
    const char* fault;
    Bytes datagram;
    std::vector<pid_t> want;
  };
  const Case cases[] = {
      {.fault = "thread ID reported instead of the process",
       .datagram = message({.pid = 4321, .tgid = 4300}), .want = {4300}},
      {.fault = "fork or exit taken for an exec",
       .datagram = join({message({.kind = fork_, .pid = 7, .tgid = 7}),
                         message({.kind = exit_, .pid = 8, .tgid = 8})}),
       .want = {}},
      {.fault = "second message lost or order changed",
       .datagram = join({message({.tgid = 10}), message({.tgid = 20})}), .want = {10, 20}},
      {.fault = "40-byte payload read", .datagram = message({.tgid = 5, .payload = 40}),
       .want = {}},
      {.fault = "44-byte payload refused", .datagram = message({.tgid = 5, .payload = 44}),
       .want = {5}},
      {.fault = "foreign connector index taken or ending the datagram",
       .datagram = join({message({.tgid = 5, .index = 2}), message({.tgid = 6})}),
       .want = {6}},
      {.fault = "foreign connector value taken", .datagram = message({.tgid = 5, .value = 2}),
       .want = {}},
      {.fault = "unaligned length not rounded up",
       .datagram = join({message({.tgid = 5, .payload = 45}), message({.tgid = 6})}),
       .want = {5, 6}},
      {.fault = "second header running past the end keeps the first",
       .datagram = join({message({.tgid = 5}), message({.tgid = 6, .length = 200})}),
       .want = {}},
      {.fault = "header length below 16 read", .datagram = message({.tgid = 5, .length = 8}),
       .want = {}},
      {.fault = "last message short of its padding read",
       .datagram = message({.tgid = 5, .payload = 45, .pad = false}), .want = {}},
      {.fault = "tail shorter than a header rejects the datagram",
       .datagram = join({message({.tgid = 5}), Bytes(12, 0)}), .want = {5}},
      {.fault = "empty datagram", .datagram = {}, .want = {}},
  };
  ProcReport got{.execs = {99}, .changed = {99}};  // reused: must not keep earlier PIDs
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    parseProcEvents(c.datagram, got);
    EXPECT_EQ(got.execs, c.want);
  }
}

TEST(ParseProcEvents, ReportsEveryChangeOfAProcess) {
  struct Case {
    const char* fault;
    Bytes datagram;
    std::vector<pid_t> want;
  };
  const Case cases[] = {
      {.fault = "new process not reported",
       .datagram = message({.kind = fork_, .pid = 3, .tgid = 3, .childPid = 9, .childTgid = 9}),
       .want = {9}},
      {.fault = "new thread taken for a new process",
       .datagram = message({.kind = fork_, .pid = 3, .tgid = 3, .childPid = 10, .childTgid = 3}),
       .want = {}},
      {.fault = "fork short of the child's process read",
       .datagram = message({.kind = fork_, .childPid = 9, .childTgid = 9, .payload = 50}),
       .want = {}},
      {.fault = "exec not a change", .datagram = message({.pid = 12, .tgid = 11}), .want = {11}},
      {.fault = "UID change of a thread not reported for its process",
       .datagram = message({.kind = uid_, .pid = 21, .tgid = 20}), .want = {20}},
      {.fault = "end of a process not reported",
       .datagram = message({.kind = exit_, .pid = 30, .tgid = 30}), .want = {30}},
      {.fault = "end of one thread taken for the end of its process",
       .datagram = message({.kind = exit_, .pid = 31, .tgid = 30}), .want = {}},
      {.fault = "session or name change taken for a change of executable",
       .datagram = join({message({.kind = sid_, .pid = 40, .tgid = 40}),
                         message({.kind = comm_, .pid = 41, .tgid = 41})}),
       .want = {}},
      {.fault = "order or a repeat lost",
       .datagram = join({message({.kind = exit_, .pid = 5, .tgid = 5}),
                         message({.kind = fork_, .childPid = 5, .childTgid = 5}),
                         message({.pid = 5, .tgid = 5})}),
       .want = {5, 5, 5}},
      {.fault = "foreign connector index taken",
       .datagram = message({.kind = exit_, .pid = 6, .tgid = 6, .index = 2}), .want = {}},
  };
  ProcReport got{.execs = {99}, .changed = {99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    parseProcEvents(c.datagram, got);
    EXPECT_EQ(got.changed, c.want);
  }
}

namespace {

constexpr pid_t forgedPid = 0x7ffffff0;

// Sends an exec event for forgedPid from a socket of this process to the
// port that the kernel gives the process's first connector socket.
bool forgeExec() {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (!fd) return false;
  Bytes datagram = message({.pid = forgedPid, .tgid = forgedPid});
  sockaddr_nl to{.nl_family = AF_NETLINK, .nl_pid = static_cast<uint32_t>(::getpid()), .nl_groups = 0};
  return ::sendto(fd.get(), datagram.data(), datagram.size(), 0,
                  reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(datagram.size());
}

// Subscribes, then starts /bin/true until the exec of one of them is heard
// (the subscription may not be in place for the first ones, and a busy host
// may fill the queue). Before each start a forged event goes to the socket;
// it arrives ahead of the real one, so hearing the real one first shows the
// forgery was dropped. The exit status tells the parent which step failed.
int hearOwnExec() {
  auto pids = BoundedQueue<pid_t>::create(256);
  if (!pids) return 10;
  static ChangeLog changes;
  std::thread([&queue = **pids] {
    std::fprintf(stderr, "procEvents: %s\n", procEvents(queue, changes).message.c_str());
    ::_exit(11);
  }).detach();
  std::vector<pid_t> started;
  for (int attempt = 0; attempt < 100; ++attempt) {
    ::usleep(attempt == 0 ? 50000 : 0);  // lets the subscriber bind before the forgery
    if (!forgeExec()) return 14;
    auto child = Child::spawn({"/bin/true"}, {});
    if (!child) return 12;
    started.push_back(child->pid());
    child->wait();
    for (int i = 0; i < 256; ++i) {
      auto pid = popWithin(**pids, 100);
      if (!pid) break;
      if (*pid == forgedPid) return 15;
      if (std::ranges::find(started, *pid) != started.end()) return 0;
    }
  }
  return 13;
}

}  // namespace

TEST(ProcEvents, HearsTheExecOfAChild) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to subscribe to process events";
  EXPECT_EQ(runInChild(hearOwnExec), 0);
}

// A watcher serving a network namespace of its own still hears the host's execs.
TEST(ProcEvents, HearsExecsFromInsideAnotherNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  EXPECT_EQ(runInChild([] { return ::unshare(CLONE_NEWNET) == 0 ? hearOwnExec() : 20; }), 0);
}

namespace {

// Once the report is whole, the takes that follow hold the whole life of a
// child started then: its fork, its exec and its end, each once.
int hearOwnChildsLife() {
  auto execs = BoundedQueue<pid_t>::create(256);
  if (!execs) return 10;
  static ChangeLog changes;
  std::thread([&queue = **execs] {
    std::fprintf(stderr, "procEvents: %s\n", procEvents(queue, changes).message.c_str());
    ::_exit(11);
  }).detach();
  // Whole only from the second take after the subscription.
  int takes = 0;
  while (!changes.take().whole)
    if (++takes > 500) return 12;
    else ::usleep(10000);
  auto child = Child::spawn({"/bin/true"}, {});
  if (!child) return 13;
  child->wait();
  long heard = 0;
  // The end reaches the socket before the wait returns; the feed's thread
  // files it a moment later.
  for (int attempt = 0; attempt < 200 && heard < 3; ++attempt) {
    ::usleep(10000);
    ChangeLog::Taken taken = changes.take();
    if (!taken.whole) return 14;
    heard += std::ranges::count(taken.pids, child->pid());
  }
  return heard == 3 ? 0 : 15;
}

}  // namespace

TEST(ProcEvents, ChangeLogHoldsAChildsWholeLife) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to subscribe to process events";
  if (!eventsNameOurProcesses()) GTEST_SKIP() << "events carry the PIDs of another namespace";
  EXPECT_EQ(runInChild(hearOwnChildsLife), 0);
}
