#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "split/exclusion_list.h"
#include "sys/daemon.h"
#include "sys/error.h"
#include "sys/names.h"
#include "sys/pidfd.h"

/// How long the split start waits for the watcher to be ready: its first
/// scan done, and its exec gate, where the kernel has one, holding its marks.
inline constexpr std::chrono::seconds kWatcherReadyLimit{1};
/// The line after that wait in vain; the watcher goes on starting.
inline constexpr const char* kWatcherNotReady = "наблюдатель не готов за 1 с";

/// Installs the split: table, group, addresses, first status and the watcher,
/// and waits for the watcher to be ready, up to kWatcherReadyLimit.
void startSplit(const std::string& listPath, const std::vector<std::string>& resolved,
                const splitRules& rules);
// The split is removed from whatever state it is in in three steps, so that
// the teardown can do other work while the watchers end and delete the table
// together with others: signalWatchers, endWatchers, then (once the table
// has gone) removeSplitFiles.

/// SIGTERM to the watchers, the recorded one and any stray one that runs
/// this program as root; together they get up to 2 seconds to end.
Stopping signalWatchers();

/// The watchers' end: waits for the signalled ones, SIGKILL to those left,
/// then returns captured processes to their former groups. The table and the
/// status file are still there.
void endWatchers(Stopping watchers);

/// The last step, once the split's table has gone: the status file and what
/// a killed watcher left half written.
void removeSplitFiles();
/// Asks the running watcher to read its list again.
Result<> reloadSplit();

/// A handle on the running watcher: the process that the PID file names,
/// with the watcher's command line, running this program as root; nothing
/// when there is none.
std::optional<ProcessHandle> watcherProcess(const std::string& pidFile = kWatcherPidFile);

/// True for the watcher's command line: "korvelin-helper split-watch ...",
/// the program named by the last element of its path.
bool isWatcherCommand(const std::vector<std::string>& args);
