#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "watch/watcher_state.h"

/// Puts the addresses that were not given to the set `addrs` in the last 20
/// minutes into it, in one nft run, each for kLearnedLifetime; at most 8192
/// addresses are remembered at a time. The count of remembered ones goes to the status.
void addAddrs(watcher& w, const std::vector<std::string>& ips);

/// True when `name` (any case, one final dot allowed) is one of `domains` or
/// lies below one of them.
bool matchDomain(std::string_view name, const std::vector<std::string>& domains);
