#include "watch/watcher.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "sys/fatal.h"
#include "sys/nf_tables.h"
#include "sys/path.h"
#include "sys/pidfd.h"
#include "sys/proc_facts.h"
#include "sys/scheduling.h"
#include "watch/capture.h"
#include "watch/gate/gate_link.h"
#include "watch/host_system.h"
#include "watch/learned_addrs.h"
#include "watch/loop_sources.h"
#include "split/warn.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kResolveLimit = 20s;
constexpr size_t kExecCapacity = 256;
constexpr size_t kAnswerCapacity = 256;
constexpr size_t kResultCapacity = 1;
// Gate messages served in one turn at most. Each hold may cost a move into
// the group (some 12 ms on a kernel that migrates slowly), so a flood of
// listed starts takes a bounded part of each turn and the other sources
// still get theirs.
constexpr size_t kGateTurn = 4;
constexpr const char* kExecLost = "события процессов недоступны, только опрос:";
constexpr const char* kAnswersLost = "DNS-ответы не слышно, только резолв:";

// The loop's sources, in the order in which ready ones are lined up for the draw.
enum Source : size_t {
  signalSource, execSource, answerSource, resultSource, resolveTick, rescanTick, gateSource
};

using ResultQueue = BoundedQueue<std::vector<std::string>>;

struct Loop {
  watcher& w;
  SignalSource signals;
  // Shared with the tasks that feed them, which may outlive any one turn.
  std::shared_ptr<BoundedQueue<pid_t>> execs;
  std::shared_ptr<BoundedQueue<dnsAnswer>> answers;
  std::shared_ptr<ResultQueue> results;
  std::shared_ptr<ChangeLog> changes;
  Ticker resolveTimer;
  Ticker rescanTimer;
  Poller poller;
  GateLink gate;
  Fd ready;  // the split start's socket, until the watcher is ready
};

// The loop's own descriptors come from a fresh process with few files open;
// if one cannot be had, the watcher ends before it has captured anything.
template <class T>
T must(Result<T> made) {
  if (!made) fatal(made.error());
  return std::move(*made);
}

void must(Result<> done) {
  if (!done) fatal(done.error());
}

template <class T>
std::shared_ptr<BoundedQueue<T>> queue(size_t capacity) {
  return must(BoundedQueue<T>::create(capacity));
}

// A task that cannot be started ends as the task would: with its line, if it has one.
void startTask(std::function<void()> body, const char* failure) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    if (failure) splitWarn(std::string(failure) + " " + error.what());
  }
}

// Steps of the start-up that make the sources and the tasks behind them.
// Signals are blocked before the first task starts, so every task inherits
// the block and the signals wait for the loop. The kernel keeps at most one
// pending instance of each of the three, so no more than three ever wait,
// within the four the loop allows for; a repeat merges with its pending twin.
// A pending stop is taken before a pending reload.
Loop openLoop(watcher& w, const std::string& gateProgram, Fd ready) {
  SignalSource signals = must(SignalSource::open({SIGTERM, SIGINT, SIGHUP}));
  auto execs = queue<pid_t>(kExecCapacity);
  auto changes = std::make_shared<ChangeLog>();
  if (!w.dir.empty())
    startTask([&feeds = w.sys.feeds, execs, changes] {
      splitWarn(std::string(kExecLost) + " " + feeds.procEvents(*execs, *changes).message);
    }, kExecLost);
  auto answers = queue<dnsAnswer>(kAnswerCapacity);
  startTask([&feeds = w.sys.feeds, answers] {
    splitWarn(std::string(kAnswersLost) + " " + feeds.dnsSnoop(*answers).message);
  }, kAnswersLost);
  auto results = queue<std::vector<std::string>>(kResultCapacity);
  Loop loop{w, std::move(signals), execs, answers, results, changes,
            must(Ticker::create()), must(Ticker::create()), must(Poller::create()),
            GateLink(w.dir.empty() ? "" : gateProgram, w.sys.procs, w.sys.programs),
            std::move(ready)};
  for (auto [fd, source] : {std::pair{loop.signals.fd(), signalSource},
                            {execs->fd(), execSource}, {answers->fd(), answerSource},
                            {results->fd(), resultSource}, {loop.resolveTimer.fd(), resolveTick},
                            {loop.rescanTimer.fd(), rescanTick}})
    must(loop.poller.add(fd, source));
  return loop;
}

// The lookups may take their whole limit; the task works on its own copy of
// the domains, so a reload meanwhile changes nothing for it.
void resolveStep(Loop& loop) {
  watcher& w = loop.w;
  if (w.rules.domains.empty()) return;
  Clock::time_point deadline = w.sys.clock.now() + kResolveLimit;
  startTask([&feeds = w.sys.feeds, domains = w.rules.domains, deadline, results = loop.results] {
    results->tryPush(feeds.resolveAll(deadline, domains));
  }, nullptr);
}

// The split start hands the watcher over as soon as it runs, so a reload or a
// stop may come while a long list still loads. Held from the first step on,
// such a signal waits for the loop instead of ending the process by its
// default action, silently and with nothing restored.
void holdSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

[[noreturn]] void stop(watcher& w) {
  w.sys.groups.restoreSplit();
  w.sys.files.removePidFile();
  std::fflush(nullptr);
  // The feeding tasks sit in blocking receives; nothing of theirs needs an orderly end.
  std::_Exit(0);
}

// The gate marks the files of the processes that the scans found matching,
// so that the next start of each is held until it is in the group (the
// listed paths are marked as the list loads). It is
// started once the list names applications, and again here, at most once a
// second, when it has ended.
void keepGate(Loop& loop) {
  int before = loop.gate.fd();
  const splitRules& rules = loop.w.rules;
  if (!rules.names.empty() || !rules.paths.empty()) loop.gate.keepUp(loop.w.sys.clock.now());
  if (loop.gate.fd() >= 0 && loop.gate.fd() != before)
    (void)loop.poller.add(loop.gate.fd(), gateSource);
  for (pid_t pid : loop.w.newlyMatching) loop.gate.mark(pid);
  loop.w.newlyMatching.clear();
}

void onSignal(Loop& loop, int sig) {
  if (sig != SIGHUP) stop(loop.w);
  // A list that does not load leaves the rules in force, and their marks.
  // One that does may name other files or another owner: the marks follow
  // it, the listed paths at once.
  if (load(loop.w)) {
    loop.gate.forget();
    loop.gate.useList(loop.w.rules);
  }
  loop.gate.owner(loop.w.rules.uid);
  keepGate(loop);
  resolveStep(loop);
  status(loop.w);
}

// A held exec waits for this answer: the process goes into the group first.
// One whose time has passed has been let go by the gate already; it is
// dropped unanswered, and its PID is not looked at again.
void onGate(Loop& loop) {
  for (GateHold& hold : loop.gate.receive(kGateTurn)) {
    if (loop.w.sys.clock.now() >= hold.until) continue;
    int pidfd = hold.pidfd.get();
    HeldStart start{.pid = hold.pid, .until = hold.until, .setID = hold.setID};
    if (pidfd >= 0) start.same = [pidfd, pid = hold.pid] { return pidfdPid(pidfd) == pid; };
    captureHeld(loop.w, start);
    loop.gate.done(hold.pid);
  }
}

// While the feed has heard every change since the last scan, only what
// changed is read again; otherwise, and at first, every process is.
void scan(Loop& loop) {
  ChangeLog::Taken changed = loop.changes->take();
  if (changed.whole) {
    rescanChanged(loop.w, std::move(changed.pids));
  } else {
    rescan(loop.w);
  }
}

void onAnswer(watcher& w, const dnsAnswer& answer) {
  if (matchDomain(answer.name, w.rules.domains)) addAddrs(w, answer.ips);
}

void serve(Loop& loop, size_t source) {
  watcher& w = loop.w;
  switch (source) {
    case signalSource:
      if (auto sig = loop.signals.take()) onSignal(loop, *sig);
      break;
    case execSource:
      if (auto pid = loop.execs->tryPop()) {
        bool matched = capture(w, *pid);
        settleHeld(w, *pid, matched);
        if (matched) loop.gate.mark(*pid);
      }
      break;
    case answerSource:
      if (auto answer = loop.answers->tryPop()) onAnswer(w, *answer);
      break;
    case resultSource:
      if (auto found = loop.results->tryPop()) addAddrs(w, *found);
      break;
    case resolveTick:
      if (loop.resolveTimer.take()) resolveStep(loop);
      break;
    case rescanTick:
      if (loop.rescanTimer.take()) {
        scan(loop);
        settleHeldTick(w);
        keepGate(loop);
        status(w);
      }
      break;
    case gateSource:
      onGate(loop);
      break;
  }
}

// The split start waits for this word: the processes that ran at start are
// in the group, and from here on every start of a marked file is held. A
// gate that cannot be had, or ended, is not waited for: its next start
// comes a second later at the earliest.
void announceReady(Loop& loop) {
  if (!loop.ready || !loop.gate.settled()) return;
  char word = 1;
  (void)::send(loop.ready.get(), &word, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  loop.ready.reset();
}

// One event per turn from a source drawn at random among the ready ones, so
// that a flood on one source cannot starve the others. A pending stop is not
// left to the draw: it waits at most for the step that was running when it
// came. Nor are the ticks, which run when they fall due, and the gate, whose
// execs wait on its messages: it gets up to kGateTurn of them each turn
// ahead of the draw, and the draw still comes.
[[noreturn]] void run(Loop& loop) {
  for (;;) {
    auto ready = must(loop.poller.wait());
    if (SignalSource::anyPending({SIGTERM, SIGINT})) {
      serve(loop, signalSource);
      continue;
    }
    std::array<size_t, Poller::kMax> drawn{};
    size_t count = 0;
    for (size_t source : ready) {
      if (source == resolveTick || source == rescanTick || source == gateSource) {
        serve(loop, source);
      } else {
        drawn[count++] = source;
      }
    }
    if (count > 0) serve(loop, drawn[count == 1 ? 0 : loop.w.sys.clock.pick(count)]);
    announceReady(loop);
  }
}

}  // namespace

void status(watcher& w) {
  w.state.PID = w.sys.procs.getpid();
  w.state.Procs = w.dir.empty() ? 0 : static_cast<int>(w.sys.groups.cgroupPIDs(w.dir).size());
  w.sys.files.writeState(w.state);
}

[[noreturn]] void runWatcher(WatcherSystem sys, const std::string& listPath,
                             WatchPeriods periods, const std::string& gateProgram, Fd ready) {
  // One heap for all threads: the feeds allocate little, and an arena of
  // their own each would keep freed pages resident beside the loop's tables.
  mallopt(M_ARENA_MAX, 1);
  holdSignals();
  auto rules = sys.files.loadSplit(listPath);
  if (!rules) fatal(rules.error());
  watcher w{.file = listPath, .rules = std::move(*rules), .origins = sys.groups.readOrigins(),
            .sys = sys};
  // The split start's verdict on applications and its error code carry over.
  if (auto published = sys.files.readState()) w.state = std::move(*published);
  if (w.state.Apps) {
    w.dir = sys.groups.splitDir();
    if (!w.dir.empty()) w.root = parentPath(w.dir);
  }
  w.state.Addrs = 0;
  Loop loop = openLoop(w, gateProgram, std::move(ready));
  // The loop moves each exec's process into the group; it asks for short
  // slices as the exec feed does (the tasks it starts from here on do not
  // inherit them).
  (void)preferShortSlices();
  rescan(w);
  loop.gate.owner(w.rules.uid);
  loop.gate.useList(w.rules);
  keepGate(loop);
  resolveStep(loop);
  status(w);
  must(loop.rescanTimer.start(periods.rescan));
  must(loop.resolveTimer.start(periods.resolve));
  announceReady(loop);
  run(loop);
}

namespace {

// The split start's socket for the word that the watcher is ready, which
// it passes as descriptor 3; nothing when descriptor 3 is anything else, as
// in a watcher started by hand. No child may inherit it.
Fd readinessLink() {
  constexpr int kLinkFd = 3;
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(kLinkFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
    return {};
  if (::fcntl(kLinkFd, F_SETFD, FD_CLOEXEC) != 0) return {};
  return Fd(kLinkFd);
}

}  // namespace

[[noreturn]] void splitWatch(const std::string& listPath) {
  // The watcher lives as long as the tunnel and refreshes its sets away from
  // anyone waiting: libnftables in it would keep about 3.5 MB resident, for
  // some milliseconds a refresh.
  nftScriptsByTool();
  Fd ready = readinessLink();
  HostSystem system;
  auto self = ownExecutable();
  runWatcher(system, listPath, {}, self ? self->link : "", std::move(ready));
}
