#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "split/exclusion_list.h"
#include "sys/error.h"
#include "sys/pidfd.h"

/// The running watcher's PID.
inline constexpr char kWatcherPidFile[] = "/run/korvelin-split.pid";

/// Installs the split: table, group, addresses, first status and the watcher.
void startSplit(const std::string& listPath, const std::vector<std::string>& resolved,
                const splitRules& rules);
/// Removes the split from whatever state it is in. The watcher gets SIGTERM
/// and up to 2 seconds before SIGKILL; the recorded one first, then strays.
void stopSplit();
/// Asks the running watcher to read its list again.
Result<> reloadSplit();

/// A handle on the running watcher, recognised by the command line of the
/// process that the PID file names; nothing when there is none.
std::optional<ProcessHandle> watcherProcess(const std::string& pidFile = kWatcherPidFile);

/// True for the watcher's command line: "korvelin-helper split-watch ...",
/// the program named by the last element of its path.
bool isWatcherCommand(const std::vector<std::string>& args);
