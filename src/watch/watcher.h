#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "split/exclusion_list.h"
#include "sys/process.h"
#include "watch/records.h"
#include "watch/watcher_system.h"

/// The state of the split-watch process. Only the loop's thread touches it.
struct watcher {
  std::string file;    ///< exclusion list path as given; read again at each reload
  splitRules rules;    ///< the rules in force
  std::string dir;     ///< exclusion cgroup directory; empty when applications are off
  std::string root;    ///< parent of `dir`, the cgroup root that origin paths hang from
  OriginTable origins; ///< captured processes and where they came from
  std::unordered_map<std::string, Clock::time_point> added;  ///< address -> last put into `addrs`
  splitState state;    ///< what the status file publishes
  WatcherSystem& sys;  ///< the kernel, files and tools it works on
};

/// How often the loop's timers tick.
struct WatchPeriods {
  Clock::duration rescan = std::chrono::seconds(3);
  Clock::duration resolve = std::chrono::seconds(60);
};

/// Rewrites the status file from `state`, with this process's ID and the
/// group's current size.
void status(watcher& w);

/// Runs the watcher on `system` for the list at `listPath` until SIGTERM or
/// SIGINT; ends the process (status 0, or 1 when the list cannot be loaded).
[[noreturn]] void runWatcher(WatcherSystem& system, const std::string& listPath,
                             WatchPeriods periods = {});

/// The body of the split-watch action; never returns.
[[noreturn]] void splitWatch(const std::string& listPath);
