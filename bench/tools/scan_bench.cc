// The watcher's process scan on real processes, and the floor it is measured
// against: listing /proc and reading every process's executable link, the
// least that any scan of all processes has to ask of the kernel.
//
//   korvelin-scan-bench hold COUNT              keeps COUNT idle processes (itself
//                                               and COUNT-1 forked children) until
//                                               SIGTERM; prints "ready" when all run
//   korvelin-scan-bench floor PERIOD_MS FILE    the floor scan every PERIOD_MS, as
//                                               a daemon; FILE holds the number of
//                                               scans made so far
//   korvelin-scan-bench measure LIST REPS [MS]  CPU time of the watcher's full
//                                               rescan with the rules of LIST, of
//                                               the floor scan and of the scan of
//                                               what changed in the MS (500) before
//                                               it, REPS of each taken in turn;
//                                               prints "PROCS RESCAN_NS FLOOR_NS
//                                               CHANGED_NS CHANGED_PIDS" (medians)
//                                               and the spreads
//
// Copies of this binary under other names are the idle processes that the
// scan meets: their executable link names the copy.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sys/path.h"
#include "watch/capture.h"
#include "testing/read_only_host.h"
#include "watch/host_system.h"
#include "watch/proc_events.h"

namespace {

// --- the floor --------------------------------------------------------------

struct FloorPass {
  int procs = 0;
  size_t bytes = 0;  // link text read, so that nothing is optimised away
};

// One read of "PID/exe" relative to the open /proc, into a buffer on the stack.
size_t readExe(int proc, const char* pid) {
  char path[32];
  size_t length = std::strlen(pid);
  if (length + sizeof "/exe" > sizeof path) return 0;
  std::memcpy(path, pid, length);
  std::memcpy(path + length, "/exe", sizeof "/exe");
  char target[PATH_MAX];
  ssize_t n = ::readlinkat(proc, path, target, sizeof target);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The listing in large batches straight from the kernel, and one link per
// process: no allocation, no library layer, nothing a scan could leave out.
FloorPass floorScan() {
  FloorPass pass;
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return pass;
  alignas(dirent64) static char batch[1 << 16];
  for (;;) {
    ssize_t n = ::getdents64(proc, batch, sizeof batch);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(batch + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      ++pass.procs;
      pass.bytes += readExe(proc, entry->d_name);
    }
  }
  ::close(proc);
  return pass;
}

long long monotonicNs(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

[[noreturn]] void floorDaemon(long periodMs, const char* countFile) {
  int out = ::open(countFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) std::exit(1);
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (long scans = 1;; ++scans) {
    next.tv_sec += periodMs / 1000;
    next.tv_nsec += (periodMs % 1000) * 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_sec += 1;
      next.tv_nsec -= 1000000000;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {}
    floorScan();
    char line[32];
    int length = std::snprintf(line, sizeof line, "%ld\n", scans);
    (void)::pwrite(out, line, static_cast<size_t>(length), 0);
  }
}

// --- idle processes ---------------------------------------------------------

int hold(long count) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  pid_t leader = ::getpid();
  std::vector<pid_t> children;
  for (long i = 1; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    if (pid == 0) {
      // A leader killed outright must not leave its children behind.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != leader) ::_exit(0);
      for (;;) ::pause();
    }
    children.push_back(pid);
  }
  std::printf("ready %zu\n", children.size() + 1);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  for (pid_t pid : children) ::kill(pid, SIGKILL);
  while (::wait(nullptr) > 0) {}
  return 0;
}

// --- the watcher's rescan ---------------------------------------------------

long long cpuNs(auto&& work) {
  long long start = monotonicNs(CLOCK_THREAD_CPUTIME_ID);
  work();
  return monotonicNs(CLOCK_THREAD_CPUTIME_ID) - start;
}

struct Spread {
  long long median, low, high;
};

Spread spread(std::vector<long long> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

// The watcher's feed of process changes, in a thread of its own as in the
// watcher; the report is whole from the second take after it subscribed.
ChangeLog& startFeed() {
  static auto execs = BoundedQueue<pid_t>::create(256);
  static ChangeLog changes;
  if (!execs) return changes;
  std::thread([] { std::fprintf(stderr, "feed: %s\n", procEvents(**execs, changes).message.c_str()); })
      .detach();
  for (int i = 0; i < 500 && !changes.take().whole; ++i) ::usleep(10000);
  return changes;
}

// One scan of what changed since the last take; the PIDs read go to `changed`,
// and nothing when the report was not whole.
std::optional<long long> changedScan(watcher& w, ChangeLog& changes, long long& changed) {
  ChangeLog::Taken taken = changes.take();
  if (!taken.whole) return std::nullopt;
  changed = static_cast<long long>(taken.pids.size());
  return cpuNs([&] { rescanChanged(w, std::move(taken.pids)); });
}

// In the steady state measured here the read-only host's refusals are never
// reached: the listed processes are in the group already, or belong to
// another user.
int measure(const std::string& list, int reps, int windowMs) {
  ReadOnlyHost host;
  auto rules = host.loadSplit(list);
  if (!rules) {
    std::fprintf(stderr, "%s\n", rules.error().message.c_str());
    return 1;
  }
  watcher w{.file = list, .rules = std::move(*rules), .origins = host.readOrigins(), .sys = host};
  w.dir = host.splitDir();
  if (w.dir.empty()) {
    std::fprintf(stderr, "no exclusion group\n");
    return 1;
  }
  w.root = parentPath(w.dir);
  ChangeLog& changes = startFeed();
  // Warm: the dentries of every process are in the cache, as in the watcher's
  // periodic passes.
  rescan(w);
  floorScan();
  (void)changes.take();
  std::vector<long long> scans, floors, changedScans, changedPids;
  std::vector<long long> procs;
  for (int i = 0; i < reps; ++i) {
    // Turn about, so that neither always runs right after the other. The
    // scan of what changed reads what the host changed in the window before it.
    if (i % 2) scans.push_back(cpuNs([&] { rescan(w); }));
    FloorPass pass;
    floors.push_back(cpuNs([&] { pass = floorScan(); }));
    if (i % 2 == 0) scans.push_back(cpuNs([&] { rescan(w); }));
    procs.push_back(pass.procs);
    (void)changes.take();  // the full rescan above read everything
    ::usleep(static_cast<useconds_t>(windowMs * 1000));
    long long changed = 0;
    if (auto ns = changedScan(w, changes, changed)) {
      changedScans.push_back(*ns);
      changedPids.push_back(changed);
    }
  }
  if (changedScans.empty()) changedScans = changedPids = {-1};
  Spread s = spread(scans), f = spread(floors), p = spread(procs), c = spread(changedScans),
         cp = spread(changedPids);
  std::printf("%lld %lld %lld %lld %lld\n", p.median, s.median, f.median, c.median, cp.median);
  std::fprintf(stderr,
               "procs %lld..%lld  rescan %lld..%lld ns  floor %lld..%lld ns  changed %lld..%lld ns "
               "(%lld..%lld PIDs in %d ms, %zu of %d reports whole)\n",
               p.low, p.high, s.low, s.high, f.low, f.high, c.low, c.high, cp.low, cp.high, windowMs,
               changedScans.size(), reps);
  return 0;
}

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s hold COUNT | floor PERIOD_MS FILE | measure LIST REPS [MS]\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 3) return hold(std::atol(argv[2]));
  if (mode == "floor" && argc == 4) floorDaemon(std::atol(argv[2]), argv[3]);
  if (mode == "measure" && (argc == 4 || argc == 5))
    return measure(argv[2], std::atoi(argv[3]), argc == 5 ? std::atoi(argv[4]) : 500);
  return usage(argv[0]);
}
