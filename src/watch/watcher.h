#pragma once

#include <chrono>
#include <string>

#include "sys/clock.h"
#include "sys/fd.h"
#include "watch/watcher_state.h"
#include "watch/watcher_system.h"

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
/// With `gateProgram` (this program's file) it starts an exec gate beside it.
/// Once its first scan is done and the gate, if one runs, holds its marks,
/// it sends one byte over `ready` and closes it.
[[noreturn]] void runWatcher(WatcherSystem system, const std::string& listPath,
                             WatchPeriods periods = {}, const std::string& gateProgram = "",
                             Fd ready = {});

/// The body of the split-watch action; never returns.
[[noreturn]] void splitWatch(const std::string& listPath);
