#include "sys/process_state.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "sys/fd.h"
#include "sys/file.h"
#include "sys/strings.h"

// pkexec and sudo pass the caller's limits on to the root helper. Each of
// these, set low by whoever starts it, breaks the helper half-way.
const LimitFloor kLimitFloors[7] = {
    // SIGXFSZ ends the process in the middle of a write: a cut /etc/resolv.conf.
    {RLIMIT_FSIZE, "RLIMIT_FSIZE", RLIM_INFINITY},
    // The core and the watcher run for the whole session; SIGXCPU would end them.
    {RLIMIT_CPU, "RLIMIT_CPU", RLIM_INFINITY},
    // The core reserves far more address space than it uses, and fails to start under a cap.
    {RLIMIT_AS, "RLIMIT_AS", RLIM_INFINITY},
    {RLIMIT_DATA, "RLIMIT_DATA", RLIM_INFINITY},
    // New threads (the watcher's lookups and feeds) take their stack size from it.
    {RLIMIT_STACK, "RLIMIT_STACK", rlim_t{8} << 20},
    // The watcher holds its sockets, signal and pid descriptors, the pipes of
    // its nft runs and the sockets of up to 8 lookups at once.
    {RLIMIT_NOFILE, "RLIMIT_NOFILE", 1024},
    // timer_create reserves a queued signal up front: under 0 the exec gate
    // has no dead man's switch and stays off for the whole session. The count
    // is root's across the machine, not this tree's: the helper's own
    // processes (helper, core, watcher, gate and a few tools at once) need
    // their timers and at most one pending instance of each standard signal,
    // a few hundred together; the rest is room for root's other processes.
    {RLIMIT_SIGPENDING, "RLIMIT_SIGPENDING", 1024},
};

namespace {

// Kernels number CPUs far below this (NR_CPUS is at most 8192); it bounds
// the mask a garbled list could make us allocate.
constexpr int kMaxCpu = 1 << 16;

Result<> raiseLimits() {
  for (const LimitFloor& limit : kLimitFloors) {
    rlimit now{};
    if (::getrlimit(limit.resource, &now) != 0) continue;
    auto raised = raisedLimit(now, limit.floor);
    // Raising a hard limit needs CAP_SYS_RESOURCE, which root may lack in a container.
    if (raised && ::setrlimit(limit.resource, &*raised) != 0)
      return fail(std::string("не удалось поднять ограничение ") + limit.name + ": " +
                  std::strerror(errno));
  }
  return {};
}

// The kernel keeps the mask's CPUs that the cpuset allows and refuses only a
// mask with none of them; what a cpuset withholds is not ours to take.
void useEveryOnlineCpu() {
  auto online = readFile(kOnlineCpus);
  auto cpus = online ? parseCpuList(*online) : std::nullopt;
  if (!cpus || cpus->empty()) return;
  int count = cpus->back() + 1;
  cpu_set_t* mask = CPU_ALLOC(count);
  if (mask == nullptr) return;
  size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, mask);
  for (int cpu : *cpus) CPU_SET_S(cpu, size, mask);
  (void)::sched_setaffinity(0, size, mask);
  CPU_FREE(mask);
}

void resetOomScore() {
  Fd fd(::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC));
  if (fd) (void)!::write(fd.get(), "0", 1);
}

// Each of these the core, the watcher and its gate inherit for the whole
// session: nice 19 and one CPU starve the watcher behind a busy desktop, an
// OOM score of 1000 makes the core the kernel's first victim. This process
// is still single-threaded here, so the calling thread's values are all
// there are to pass on.
void resetScheduling() {
  (void)::setpriority(PRIO_PROCESS, 0, 0);
  useEveryOnlineCpu();
  resetOomScore();
}

std::optional<int> cpuNumber(std::string_view text) {
  auto n = parseInt(text);
  if (!n || *n < 0 || *n >= kMaxCpu || text.front() == '+' || text.front() == '-')
    return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

std::optional<rlimit> raisedLimit(const rlimit& now, rlim_t floor) {
  // RLIM_INFINITY is the largest value, so "unlimited" compares as above every floor.
  if (now.rlim_cur >= floor) return std::nullopt;
  return rlimit{.rlim_cur = floor, .rlim_max = std::max(now.rlim_max, floor)};
}

std::optional<std::vector<int>> parseCpuList(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<int> cpus;
  for (std::string_view item : splitAll(text, ',')) {
    size_t dash = item.find('-');
    auto first = cpuNumber(item.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : cpuNumber(item.substr(dash + 1));
    if (!first || !last || *last < *first || (!cpus.empty() && *first <= cpus.back()))
      return std::nullopt;
    for (int cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

Result<> cleanProcessState() {
  ::umask(kUmask);
  if (auto raised = raiseLimits(); !raised) return raised;
  resetScheduling();
  return {};
}
