#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

/// Where one captured process came from.
struct origin {
  std::string start;  ///< start time as the process's stat file gives it; tells PID reuse apart
  std::string path;   ///< cgroup path before the capture, relative to the cgroup root
};

/// Captured processes by PID, in ascending order as the origins file lists them.
using originTable = std::map<pid_t, origin>;

/// The split's published status.
struct splitState {
  int PID = 0;          ///< the watcher's process ID; 0 until the watcher writes
  bool Apps = false;    ///< the cgroup rule is in the table, applications can be excluded
  int Procs = 0;        ///< processes in the exclusion cgroup when written
  int Addrs = 0;        ///< addresses resolved at the start, or learned by the watcher
  std::string Error;    ///< empty, "nft-missing", "apps-unsupported" or "nft-failed"
  int64_t At = 0;       ///< time of writing, Unix milliseconds
};
