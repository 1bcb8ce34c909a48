#pragma once

#include <sys/resource.h>

#include <optional>

#include "sys/error.h"

/// A resource limit that a caller could set to cut a write, a child or the
/// watcher short, and the least soft value the helper works with.
struct LimitFloor {
  int resource;
  const char* name;  ///< as the message names it, e.g. "RLIMIT_FSIZE"
  rlim_t floor;
};

/// The limits taken in hand at start.
extern const LimitFloor kLimitFloors[6];

/// The file-creation mask the helper and its children work with.
inline constexpr mode_t kUmask = 022;

/// The limit to set so that the soft value reaches `floor` (the hard one
/// raised only as far as that needs); nothing when it is there already.
std::optional<rlimit> raisedLimit(const rlimit& now, rlim_t floor);

/// Replaces what the caller's limits and umask left to this process, and so
/// to the core, the watcher and the tools it starts: every limit of
/// kLimitFloors is raised to its floor and the umask becomes kUmask. A limit
/// that cannot be raised gives "не удалось поднять ограничение <name>: <reason>".
Result<> cleanProcessState();
