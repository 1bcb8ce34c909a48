#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/profile.h"
#include "tunnel/tunnel_settings.h"
#include "tunnel/tunnel_system.h"

/// Points the host's DNS at the profile's servers for a full tunnel:
/// resolvectl on the link when that works, else a rewritten /etc/resolv.conf.
/// A profile without server items takes over nothing.
void setDNS(TunnelSystem& host, const TunnelSettings& tunnel);

/// Undoes the per-link settings (teardown, first step).
void revertDNS(TunnelSystem& host);

/// Puts the host's own /etc/resolv.conf back from the backup (teardown, last
/// step; and at boot, from the copy a reboot leaves), after removing the
/// temporaries of an action that was killed. Only a file that still holds
/// what `up` wrote is replaced; one that another program wrote since stays,
/// and the backup goes either way.
void restoreResolvConf(TunnelSystem& host);

/// The server address that a DNS item of the profile names, as text in
/// standard form (a zone kept); nothing for an item that is no address.
std::optional<std::string> serverAddress(std::string_view item);

/// The profile's DNS items that are addresses: its servers, in profile order.
std::vector<std::string> dnsServers(const profile& p);

/// The profile's other DNS items: search domains, in profile order.
std::vector<std::string> searchDomains(const profile& p);

/// The rewritten resolv.conf: one "nameserver" line per server, then one
/// "search" line when there are domains.
std::string resolvConfText(const std::vector<std::string>& servers,
                           const std::vector<std::string>& domains);

/// Whether /etc/resolv.conf (`current`, nothing when unreadable) is still
/// the helper's: what `up` wrote (`written`), or a write of its own cut short
/// (a part of what it wrote or of the `backup` it was putting back). A backup
/// without a record, from a helper that kept none, is always put back.
bool stillOurs(const std::optional<std::string>& current, const std::optional<std::string>& written,
               const std::string& backup);
