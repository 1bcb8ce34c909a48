#pragma once

#include <string>
#include <vector>

#include "tunnel/profile.h"

/// What the bring-up needs of a profile, read once: the guard, the routing
/// and the DNS takeover take it from here rather than each reading the
/// profile again.
struct TunnelSettings {
  bool full = false;                 ///< the peer takes all IPv4 ("0.0.0.0/0")
  bool allIPv6 = false;              ///< the peer takes all IPv6 ("::/0")
  std::string address;               ///< the first address item, as written
  std::string address6;              ///< the first IPv6 address item, or empty
  std::string mtu;                   ///< as written, or "1280" when the profile gives none
  std::vector<std::string> allowed;  ///< the allowed-IP items, in profile order
  std::vector<std::string> servers;  ///< the DNS items that are addresses, in profile order
  std::vector<std::string> domains;  ///< the other DNS items: search domains
};

/// The tunnel that `p` describes.
TunnelSettings readTunnel(const profile& p);
