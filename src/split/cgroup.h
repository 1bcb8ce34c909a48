#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sys/error.h"
#include "sys/names.h"

/// Where the cgroup file systems are mounted.
inline constexpr char kCgroupMount[] = "/sys/fs/cgroup";

/// Where one captured process came from.
struct origin {
  std::string start;  ///< its start time (procStart), telling it from a later process with its PID
  std::string path;   ///< its cgroup path before the capture, relative to the cgroup root
};

/// The captured processes by PID.
using OriginTable = std::map<int, origin>;

/// The root of the cgroup v2 hierarchy: `mount` itself (unified layout) or
/// its "unified" directory (hybrid layout), whichever holds
/// cgroup.controllers first; empty when neither does.
std::string cgroupRoot(const std::string& mount = kCgroupMount);

/// The exclusion group's directory below the cgroup root; empty without a root.
std::string splitDir(const std::string& mount = kCgroupMount);

/// The group directory as nft names it, relative to kCgroupMount.
std::string nftCgroupPath(std::string_view dir);

/// Moves the process `pid`, all its threads, into the group at `dir`.
Result<> writeProcs(const std::string& dir, int pid);

/// The origins file's text: "<pid> <start> <path>" lines in ascending PID order.
std::string formatOrigins(const OriginTable& table);

/// The table from the origins file's text; unusable lines are skipped and a
/// PID on two lines takes the later one.
OriginTable parseOrigins(std::string_view text);

/// The table in the origins file; empty when it cannot be read.
OriginTable readOrigins(const std::string& file = kOriginsFile);

/// Replaces the origins file with `table` (mode 0600); a failure is ignored.
void writeOrigins(const OriginTable& table, const std::string& file = kOriginsFile);

/// Adds one record to the end of the origins file (created with mode 0600),
/// where it overrides any earlier line of the PID; a failure is ignored.
void appendOrigin(int pid, const origin& from, const std::string& file = kOriginsFile);

/// What a walk up a process's ancestry reads of each process it passes.
struct Lineage {
  std::function<std::string(int)> start;  ///< the start time; empty when the process has gone
  std::function<int(int)> parent;         ///< the parent's PID; 0 when unknown
};

/// Where the grouped process `pid` goes when it leaves the group: the origin
/// of the nearest process in its chain (itself first, then its ancestors, at
/// most 64 processes, ending early at PID 1 or an unknown parent) that has a
/// non-empty record in `table` and is still the process recorded; "/" when
/// none has. `stays` is asked of each process passed, and its first yes ends
/// the walk with nothing: the process belongs in the group. Without `stays`
/// the walk ends at the first record.
std::optional<std::string> returnPath(int pid, const OriginTable& table, const Lineage& lineage,
                                      const std::function<bool(int)>& stays = {});

/// Puts `pid` back into the group at `path` below `root`, or into the nearest
/// ancestor that takes it, the root group at the latest.
void restoreOne(const std::string& root, int pid, std::string path);

/// Puts every process of the exclusion group back where the origins file says
/// it, or its nearest recorded ancestor, came from (the root group when it
/// does not know), then removes the group and the origins file.
void restoreSplit(const std::string& mount = kCgroupMount, const std::string& file = kOriginsFile);
