#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/clock.h"

/// Resolves every domain and its "www." twin to useful IPv4 and IPv6 addresses
/// before `deadline`, through the host's resolver configuration, 8 names at a
/// time: one lookup per name and family, a name's A and AAAA asked side by
/// side, with 8 slots for each family, so that no A answer waits on AAAA.
/// Gives each address once as text (IPv4 dotted, IPv6 compressed), in no
/// meaningful order.
/// Lookups that fail or are still waiting at the deadline give nothing; when
/// the call returns, none of them is left running.
std::vector<std::string> resolveAll(Clock::time_point deadline,
                                    const std::vector<std::string>& domains);

/// The same, asking only the DNS servers in `servers` ("address:port", comma
/// separated) without hosts file or search list; for tests.
std::vector<std::string> resolveAllWith(Clock::time_point deadline,
                                        const std::vector<std::string>& domains,
                                        const std::string& servers);
