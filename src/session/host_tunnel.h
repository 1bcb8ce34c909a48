#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session/daemon_group.h"
#include "session/tunnel_host.h"
#include "split/exclusion_list.h"
#include "sys/daemon.h"
#include "tunnel/core.h"
#include "tunnel/host_tunnel_system.h"
#include "tunnel/profile.h"
#include "tunnel/tunnel_settings.h"

/// The teardown's steps on this host. The stops are split in two steps
/// (signal, end), so the handles of the signalled processes wait here.
class HostTeardown : public TunnelHost {
 public:
  Result<> carryOut(Step step) override;

 protected:
  HostTunnelSystem host_;

 private:
  Stopping cores_;
  Stopping watchers_;
};

/// The exclusion list in hand for the bring-up: its rules and its domains' addresses.
struct LoadedList {
  std::string path;
  splitRules rules;
  std::vector<std::string> resolved;
};

/// What a bring-up works from.
struct BringUp {
  profile& p;
  const TunnelSettings& tunnel;
  const CoreProgram& core;
  const std::optional<LoadedList>& list;
  const std::optional<std::string>& endpoint;  ///< already resolved, over a running tunnel
};

/// The bring-up's steps on this host, and the teardown's.
class HostBringUp : public HostTeardown {
 public:
  explicit HostBringUp(const BringUp& from) : from_(from) {}
  Result<> carryOut(Step step) override;

 private:
  BringUp from_;
  std::optional<Placement> placement_;  ///< where this process ran before the daemons' group
};
