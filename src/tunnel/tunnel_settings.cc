#include "tunnel/tunnel_settings.h"

#include <algorithm>

#include "tunnel/dns.h"

TunnelSettings readTunnel(const profile& p) {
  auto allowed = listItems(valueOf(p.peer, "allowedips"));
  return TunnelSettings{.full = std::ranges::find(allowed, "0.0.0.0/0") != allowed.end(),
                    .allIPv6 = std::ranges::find(allowed, "::/0") != allowed.end(),
                    .address = p.address,
                    .address6 = p.address6,
                    .mtu = p.mtu.empty() ? "1280" : p.mtu,
                    .allowed = std::move(allowed),
                    .servers = dnsServers(p),
                    .domains = searchDomains(p)};
}
