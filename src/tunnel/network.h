#pragma once

#include "sys/error.h"
#include "tunnel/tunnel_settings.h"
#include "tunnel/tunnel_system.h"

/// Programs the interface of a configured core: address, MTU and link up, then
/// the routing of a full tunnel (policy rules and table 51820, for IPv6 too
/// when the peer takes "::/0") or a partial one (a route per allowed prefix,
/// and all IPv6 through table 51820 when the peer takes "::/0"). Table 51820
/// refuses what the link no longer carries once the core has gone.
Result<> programNetwork(TunnelSystem& host, const TunnelSettings& tunnel);

/// Removes bypass routes, the policy rules and table 51820 of both families
/// and the interface, whether or not they exist; never fails, never stops early.
void removeNetwork(TunnelSystem& host);
