#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "sys/error.h"
#include "sys/names.h"

/// The split's status as the status file publishes it.
struct splitState {
  int64_t PID = 0;    ///< the watcher's PID; 0 until the watcher writes its own status
  bool Apps = false;  ///< the cgroup rule is in the table, so applications can be excluded
  int64_t Procs = 0;  ///< processes in the exclusion group when written
  int64_t Addrs = 0;  ///< resolved (at start) or learned (by the watcher) addresses
  std::string Error;  ///< "", "nft-missing", "apps-unsupported" or "nft-failed"
  int64_t At = 0;     ///< when written, in milliseconds since 1970-01-01 UTC

  bool operator==(const splitState&) const = default;
};

/// One field of the status: its JSON name and its member.
struct StateField {
  std::string_view name;
  std::variant<int64_t splitState::*, bool splitState::*, std::string splitState::*> member;
};

/// Every field of the status in the order the file writes them; encoding and
/// decoding go by this table alone.
inline constexpr std::array<StateField, 6> kStateFields{{
    {"pid", &splitState::PID},
    {"apps", &splitState::Apps},
    {"procs", &splitState::Procs},
    {"addrs", &splitState::Addrs},
    {"error", &splitState::Error},
    {"at", &splitState::At},
}};

/// Compact JSON with every field in order; "<", ">" and "&" written as \u escapes.
std::string encodeState(const splitState& state);

/// Decodes status JSON into `state` by the permissive reading rules. After a
/// syntax error `state` is unchanged; after a member of the wrong type the
/// other members are decoded all the same.
Result<> readState(std::string_view text, splitState& state);

/// Stamps `At` with the current time and replaces the status file with the
/// encoding of `state` (mode 0644) through a temporary name; failures are ignored.
void writeState(splitState state, const std::string& file = kStatusFile);
