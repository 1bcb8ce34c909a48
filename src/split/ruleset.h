#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/error.h"

/// The table's text for `nft -f`. With a cgroup path (relative to
/// /sys/fs/cgroup, as nft names cgroups) sockets of processes at or below that
/// group at `level` are excluded too; an empty path leaves that rule out.
std::string splitRuleset(std::string_view cgroupPath, int level);

/// How long an address learned for a domain stays in its set after its last
/// addition, at the split start and in the watcher alike.
inline constexpr std::chrono::hours kLearnedLifetime{1};

/// kLearnedLifetime as an element's timeout in nft's text ("1h").
inline std::string learnedTimeout() { return std::to_string(kLearnedLifetime.count()) + "h"; }

/// The elements joined with ", ", each followed by " timeout <lifetime>"
/// when a lifetime is given; empty for no elements.
std::string elements(const std::vector<std::string>& items, std::string_view lifetime);

/// The command that adds `items` to the set `set` of the table.
std::string addCommand(std::string_view set, const std::vector<std::string>& items,
                       std::string_view lifetime);

/// The script that puts `items` into `set` with a fresh `lifetime` each,
/// whether or not they are in the set already, as one transaction.
std::string refreshCommand(std::string_view set, const std::vector<std::string>& items,
                           std::string_view lifetime);

/// Adds all `items` to `set` in one transaction; with no items nothing runs.
/// With a lifetime, an item already in the set starts that lifetime afresh.
Result<> nftAdd(std::string_view set, const std::vector<std::string>& items,
                std::string_view lifetime = "");

/// Empties the set `set`.
Result<> nftFlush(std::string_view set);

/// The IPv4 texts of `items` and, second, the IPv6 ones (those holding a ":"),
/// each in the given order: the sets of the two families are separate.
std::pair<std::vector<std::string>, std::vector<std::string>> byFamily(
    const std::vector<std::string>& items);
