#pragma once

#include <string>

#include "sys/names.h"
#include "tunnel/profile.h"

inline const std::string kResolvConf = "/etc/resolv.conf";

/// Points the host's DNS at the profile's servers for a full tunnel:
/// resolvectl on the link when that works, else a rewritten /etc/resolv.conf.
void setDNS(const profile& p);

/// Undoes the per-link settings (teardown, first step).
void revertDNS();

/// Puts the host's own /etc/resolv.conf back from the backup (teardown, last
/// step), after removing the temporaries of an action that was killed.
void restoreResolvConf();

/// The rewritten resolv.conf: one "nameserver" line per server.
std::string resolvConfText(const std::vector<std::string>& servers);
