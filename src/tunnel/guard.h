#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"
#include "sys/nf_tables.h"
#include "tunnel/tunnel_settings.h"
#include "tunnel/tunnel_system.h"

/// A server of the profile that the host reaches directly on one of its
/// connected networks: its DNS port is the one way to it beside the tunnel.
struct LocalServer {
  std::string address;  ///< standard text form, without a zone
  std::string link;     ///< the interface it is reached on
};

/// What a full tunnel's guard lets leave beside the tunnel, besides the
/// split's and the core's marked packets and the local network, and what it
/// keeps from answering on other links.
struct GuardPlan {
  bool dnsNamed = false;                    ///< the profile names servers: DNS elsewhere is refused
  std::vector<LocalServer> localServers;    ///< port 53 of each passes on its link
  std::vector<std::string> tunnelAddresses; ///< the link's own, standard text form
};

/// The guard's tables (inet and arp) for `nft -f`. Only addresses in standard
/// text form and quoted link names reach the script.
std::string guardRuleset(const GuardPlan& plan);

/// The link that a route of `ip -o route get <address>` reaches `address` on
/// without a gateway; nothing for a route through a gateway, one of another
/// type (local, broadcast, unreachable, ...) or one through lo or the tunnel.
std::optional<std::string> directLink(std::string_view route);

/// The tunnel's servers that the host reaches directly, each by the route
/// `ip -o route get` shows now, in profile order. Before any route of the
/// tunnel exists.
std::vector<LocalServer> localServers(TunnelSystem& host, const TunnelSettings& tunnel);

/// The guard's plan for the tunnel, with its local servers as looked up.
GuardPlan guardPlan(const TunnelSettings& tunnel, std::vector<LocalServer> local);

/// Loads the guard of a full tunnel in place of any that stands, in one
/// transaction, so that no moment is left without one; a partial tunnel gets
/// none. Error: "защита от утечек не установлена: nft: ...".
Result<> raiseGuard(TunnelSystem& host, const TunnelSettings& tunnel);

/// Deletes the guard's tables, whether or not they exist; never fails.
void lowerGuard(TunnelSystem& host);

/// The guard's tables, for a teardown that deletes them with others.
std::vector<NftTable> guardTables();

/// True when a guard stands (or whether one does cannot be told).
bool guardStands(TunnelSystem& host);
