#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sys/process.h"

/// Resolves every domain and its "www." twin to useful IPv4 and IPv6 addresses
/// before `deadline`, through the host's resolver configuration, at most 8
/// lookups (each asking for both families) at a time. Gives each address once
/// as text (IPv4 dotted, IPv6 compressed), in no meaningful order.
/// Lookups that fail or are still waiting at the deadline give nothing; when
/// the call returns, none of them is left running.
std::vector<std::string> resolveAll(Clock::time_point deadline,
                                    const std::vector<std::string>& domains);

/// The same, asking only the DNS servers in `servers` ("address:port", comma
/// separated) without hosts file or search list; for tests.
std::vector<std::string> resolveAllWith(Clock::time_point deadline,
                                        const std::vector<std::string>& domains,
                                        const std::string& servers);

/// True for an address worth excluding. IPv4 (4 bytes, or 16 of an
/// IPv4-mapped IPv6 address): a global unicast address that is neither private
/// nor in the shared space 100.64.0.0/10. IPv6 (16 bytes): not unspecified,
/// loopback, link-local, unique-local or multicast. Other lengths are not useful.
bool usefulIP(std::span<const uint8_t> address);
