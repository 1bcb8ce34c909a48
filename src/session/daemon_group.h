#pragma once

// The cgroup that the tunnel core and the split watcher (with its gate) run
// in. They are root's and outlive the action, so they must not stay in the
// caller's group: a desktop session's manager kills or freezes that group
// whole at logout, and a user to whom it is delegated could freeze them or
// move them out. `up` moves itself into a group only root can change before
// it starts the core, so that both are born there; the teardown removes it.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

/// Where this process ran before it entered the daemons' group: its cgroup
/// v2 path below the root.
struct Placement {
  std::string from;
};

/// True when systemd runs this host: `runDir`/systemd/system is a directory.
bool systemdRuns(const std::string& runDir = "/run");

/// The busctl arguments that ask systemd for the transient scope kDaemonScope
/// in kDaemonSlice holding the process `pid`, collected once it ends, failed or not.
std::vector<std::string> scopeRequest(pid_t pid);

/// True when a process's cgroup file (/proc/<pid>/cgroup) puts it in the
/// scope: its cgroup v2 line, or the line of systemd's own v1 hierarchy
/// where systemd runs without v2.
bool inDaemonScope(std::string_view cgroupFile);

/// Moves this process into the daemons' group: systemd's scope where systemd
/// runs and makes it, else kDaemonGroupName directly under the cgroup v2 root
/// (made with mode 0755). Errors: "нет иерархии cgroup v2", or the group's
/// "mkdir"/"open"/"write" error.
Result<Placement> enterDaemonGroup();

/// Moves this process back where it ran before (the nearest group that
/// takes it), so that the group can go.
void leaveDaemonGroup(const Placement& placement);

/// Removes the daemons' group once its processes are stopped: stops the
/// scope where systemd runs (unless this process is in it: the scope goes
/// when it ends), and removes the helper's own group, waiting up to 1 s for
/// processes that are on their way out. Never fails.
void removeDaemonGroup();
