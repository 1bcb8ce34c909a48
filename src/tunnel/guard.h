#pragma once

#include <string>
#include <vector>

#include "sys/error.h"
#include "tunnel/profile.h"

/// What a full tunnel's guard lets leave beside the tunnel, besides the
/// split's marked packets and the local network.
struct GuardPlan {
  std::vector<std::string> dnsServers;  ///< the profile's servers; DNS elsewhere is refused
  bool ipv6 = false;                    ///< the tunnel takes all IPv6 too
};

/// The guard's table for `nft -f`. The servers are addresses as the profile's
/// DNS items parse (only addresses reach the script).
std::string guardRuleset(const GuardPlan& plan);

/// Loads the guard of a full tunnel; a partial tunnel gets none.
/// Error: "защита от утечек не установлена: nft: ...".
Result<> raiseGuard(const profile& p);

/// Deletes the guard's table, whether or not it exists; never fails.
void lowerGuard();
