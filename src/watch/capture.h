#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "sys/clock.h"
#include "sys/names.h"
#include "watch/watcher_state.h"

/// True when the process runs an excluded application of the list's owner.
bool matches(const watcher& w, pid_t pid);

/// Moves the process into the exclusion group when it matches and is not
/// there yet, and records where it came from. True when it matches.
bool capture(watcher& w, pid_t pid);

/// One exec that the gate holds, as the loop hands it on.
struct HeldStart {
  pid_t pid = 0;
  Clock::time_point until{};  ///< when the gate lets it go on regardless
  bool setID = false;         ///< the file runs with other rights than its caller's
  /// Whether `pid` still names the process that the gate holds (its pidfd's
  /// answer); none when the gate could not tell.
  std::function<bool()> same;
};

/// Moves a process of the list's owner that the exec gate holds in an exec
/// of a marked file into the group, before the exec is done, so before the
/// program can run. True when it moved; the exec event that follows, or
/// the second scan tick without one, settles it. A hold whose time has
/// passed, or of a file that changes the process's rights, moves nothing;
/// a process that is not the held one of the owner after the move goes
/// back at once.
bool captureHeld(watcher& w, const HeldStart& start);

/// After the exec event of `pid` (`matched`: what `capture` said of it): a
/// process moved while held that does not match now (the exec failed, ran
/// as another user or was not the one held) goes where `wanted` sends it.
void settleHeld(watcher& w, pid_t pid, bool matched);

/// At each scan tick: the processes moved while held before the previous
/// tick, with no exec event since, go where `wanted` sends them unless it
/// keeps them; a held exec that failed gives no event at all.
void settleHeldTick(watcher& w);

/// Whether a grouped process should stay, and where it goes when it should not.
struct Wish {
  bool stay = false;
  std::string path;  ///< cgroup path to return to; meaningful when !stay
};

/// Walks from the process up through at most 63 ancestors: it stays when one
/// of them matches; otherwise it returns to the origin of the nearest one that
/// was captured and is still the same process, or to the root group.
Wish wanted(const watcher& w, pid_t pid);

/// Returns those of the grouped processes `pids` that the rules no longer want.
void releaseAmong(watcher& w, const std::vector<pid_t>& pids);

/// Returns every grouped process that the rules no longer want.
void release(watcher& w);

/// Captures every matching process, then forgets origins of ended processes.
/// Notes the matching ones for the scans that follow, and as new for the gate.
void rescan(watcher& w);

/// The same result as `rescan` when `changed` holds every process born,
/// exec'd, given another UID or ended since the last scan: only those are
/// read again, and the matching processes that are no longer in the group.
/// Those that match now and did not before are noted as new for the gate.
void rescanChanged(watcher& w, std::vector<pid_t> changed);

/// Reads the list again; on success refills the sets and regroups processes.
/// False when the list could not be loaded: the rules in force stay.
bool load(watcher& w);
