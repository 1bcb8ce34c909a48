#include "sys/scheduling.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// struct sched_attr of <linux/sched/types.h> in its first version; that
// header cannot be included beside glibc's <sched.h>.
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // under the normal policy: the slice asked for
  uint64_t deadline;
  uint64_t period;
};
static_assert(sizeof(SchedAttr) == 48);

constexpr uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK
constexpr uint64_t kSliceNs = 100'000;   // the shortest the kernel grants

}  // namespace

bool preferShortSlices() {
  // The request sets the nice value as well; the thread's own is passed on.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return false;
  SchedAttr attr{.size = sizeof attr, .policy = SCHED_OTHER, .flags = kResetOnFork, .nice = nice,
                 .runtime = kSliceNs};
  return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}
