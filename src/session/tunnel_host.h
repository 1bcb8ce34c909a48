#pragma once

#include "sys/error.h"

/// A step of the bring-up or the teardown, as the host carries it out.
enum class Step {
  // The teardown: each undoes one thing that may or may not be there.
  revertDNS,          ///< the link's DNS settings
  restoreResolvConf,  ///< the host's own /etc/resolv.conf
  signalCores,        ///< SIGTERM to every core
  signalWatchers,     ///< SIGTERM to every watcher
  removeNetwork,      ///< bypass routes, policy rules, table 51820, the link
  endWatchers,        ///< their end awaited, captured processes returned
  deleteSplitTable,   ///< the split's table alone: a guard that stands stays
  deleteAllTables,    ///< the split's table and the guard's, in one transaction
  removeSplitFiles,   ///< the status file and what a killed watcher left
  endCores,           ///< their end awaited, their files removed
  removeDaemonGroup,  ///< the cgroup they ran in (systemd's scope, or the helper's own group)
  // The bring-up.
  enterDaemonGroup,  ///< this process moved into the daemons' cgroup, so that they are born there
  leaveDaemonGroup,  ///< this process back in the caller's cgroup, so that the group can go
  startCore,       ///< the core started and its PID recorded
  configureCore,   ///< keys, peer and endpoint over the core's socket
  raiseGuard,      ///< the guard of a full tunnel, in place of any that stands
  programNetwork,  ///< address, MTU, link up and the routing
  lowerGuard,      ///< the guard's tables deleted
  wipeKeys,        ///< the profile's keys wiped from memory: the core has them
  startSplit,      ///< the split's table, group, addresses and watcher
  setDNS,          ///< the host's DNS pointed at the tunnel's servers
};

/// The host that the steps act on: the real one (host_tunnel.h), or a fake
/// in the unit tests that records them.
class TunnelHost {
 public:
  virtual ~TunnelHost() = default;
  /// Carries out one step. Only the bring-up's startCore, configureCore,
  /// raiseGuard and programNetwork report a failure on a real host.
  virtual Result<> carryOut(Step step) = 0;
};
