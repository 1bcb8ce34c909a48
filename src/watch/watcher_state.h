#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "split/exclusion_list.h"
#include "sys/clock.h"
#include "watch/records.h"
#include "watch/watcher_system.h"

/// The state of the split-watch process. Only the loop's thread touches it.
struct watcher {
  std::string file;    ///< exclusion list path as given; read again at each reload
  splitRules rules;    ///< the rules in force
  std::string dir;     ///< exclusion cgroup directory; empty when applications are off
  std::string root;    ///< parent of `dir`, the cgroup root that origin paths hang from
  OriginTable origins; ///< captured processes and where they came from
  std::unordered_set<pid_t> matching;  ///< processes that matched at the last scan
  std::vector<pid_t> newlyMatching;     ///< of those, the ones the exec gate has not been offered
  std::unordered_set<pid_t> held;        ///< moved while held in an exec, since the last tick
  std::unordered_set<pid_t> heldBefore;  ///< the same, from the tick before
  std::unordered_map<std::string, Clock::time_point> added;   ///< address -> last put into `addrs`
  std::unordered_map<std::string, Clock::time_point> added6;  ///< the same for `addrs6`
  splitState state;    ///< what the status file publishes
  WatcherSystem sys;   ///< the kernel, files and tools it works on
};
