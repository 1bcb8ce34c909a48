#include "sys/process_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

// pkexec and sudo pass the caller's limits on to the root helper. Each of
// these, set low by whoever starts it, breaks the helper half-way.
const LimitFloor kLimitFloors[6] = {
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
};

std::optional<rlimit> raisedLimit(const rlimit& now, rlim_t floor) {
  // RLIM_INFINITY is the largest value, so "unlimited" compares as above every floor.
  if (now.rlim_cur >= floor) return std::nullopt;
  return rlimit{.rlim_cur = floor, .rlim_max = std::max(now.rlim_max, floor)};
}

Result<> cleanProcessState() {
  ::umask(kUmask);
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
