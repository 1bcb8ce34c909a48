#pragma once

#include <sys/resource.h>

#include <optional>
#include <string_view>
#include <vector>

#include "sys/error.h"

/// A resource limit that a caller could set to cut a write, a child or the
/// watcher short, and the least soft value the helper works with.
struct LimitFloor {
  int resource;
  const char* name;  ///< as the message names it, e.g. "RLIMIT_FSIZE"
  rlim_t floor;
};

/// The limits taken in hand at start.
extern const LimitFloor kLimitFloors[7];

/// The file-creation mask the helper and its children work with.
inline constexpr mode_t kUmask = 022;

/// Where the kernel lists the CPUs that are online, as a CPU list.
inline constexpr char kOnlineCpus[] = "/sys/devices/system/cpu/online";

/// The limit to set so that the soft value reaches `floor` (the hard one
/// raised only as far as that needs); nothing when it is there already.
std::optional<rlimit> raisedLimit(const rlimit& now, rlim_t floor);

/// The CPU numbers of a kernel CPU list ("0-3,8,10-11", a line feed at the
/// end allowed), ascending as written; nothing when the text is no such list.
std::optional<std::vector<int>> parseCpuList(std::string_view text);

/// Replaces what the caller's limits and umask left to this process, and so
/// to the core, the watcher and the tools it starts: every limit of
/// kLimitFloors is raised to its floor and the umask becomes kUmask. A limit
/// that cannot be raised gives "не удалось поднять ограничение <name>: <reason>".
/// Then the caller's scheduling goes too: the nice value becomes 0, the CPU
/// affinity every online CPU (as far as the cpuset allows) and the OOM score
/// adjustment 0. Those only cost speed or make the OOM killer's choice, so
/// one that the kernel refuses stays as it was and the action goes on.
Result<> cleanProcessState();
