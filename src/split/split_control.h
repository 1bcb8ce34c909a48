#pragma once

#include <string>
#include <vector>

#include "split/exclusion_list.h"
#include "sys/error.h"

/// Installs the split: table, group, addresses, first status and the watcher.
void startSplit(const std::string& listPath, const std::vector<std::string>& resolved,
                const splitRules& rules);
/// Removes the split from whatever state it is in.
void stopSplit();
/// Asks the running watcher to read its list again.
Result<> reloadSplit();
