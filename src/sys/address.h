#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Addresses of both families: their text, networks, the IPv4-mapped form and
// whether an address is worth excluding.

using Ipv4 = std::array<uint8_t, 4>;
using Ipv6 = std::array<uint8_t, 16>;

/// True for 16 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
bool isMappedIPv4(std::span<const uint8_t> address);

/// The IPv4-mapped form of the four bytes at `v4`.
Ipv6 mappedIPv4(const uint8_t* v4);

/// The IPv4 address that `text` writes in standard form: four decimal parts
/// from 0 to 255 without leading zeros, or IPv6 text (no zone) of an
/// IPv4-mapped address. Nothing for any other text, other IPv6 addresses included.
std::optional<Ipv4> parseIpv4(std::string_view text);

/// An IPv4 network: an address and the length of its prefix.
struct Ipv4Net {
  Ipv4 address{};
  int bits = 0;
};

/// A network in CIDR notation whose address `parseIpv4` takes, with a prefix
/// length in decimal without sign or leading zero. The prefix of a network
/// written in IPv4-mapped form counts on the IPv4 address: it is the given
/// length less 96, negative when the given length is below 96.
std::optional<Ipv4Net> parseIpv4Net(std::string_view text);

/// Dotted-decimal text of the four bytes at `v4`.
std::string formatIpv4(const uint8_t* v4);
inline std::string formatIpv4(const Ipv4& address) { return formatIpv4(address.data()); }

/// The network address with every bit beyond the prefix cleared, "/" and the
/// prefix length: 10.1.2.3/8 gives 10.0.0.0/8.
std::string canonicalNet(const Ipv4Net& net);

/// The IPv6 address that `text` writes in standard form (no zone), unless it
/// is IPv4-mapped: such an address is `parseIpv4`'s.
std::optional<Ipv6> parseIpv6(std::string_view text);

/// An IPv6 network: an address and the length of its prefix.
struct Ipv6Net {
  Ipv6 address{};
  int bits = 0;
};

/// A network in CIDR notation whose address `parseIpv6` takes, with a prefix
/// length of at most 128 written as for `parseIpv4Net`.
std::optional<Ipv6Net> parseIpv6Net(std::string_view text);

/// The address in compressed text form (RFC 5952), as nft prints it.
std::string formatIpv6(const Ipv6& address);

/// The network address with every bit beyond the prefix cleared, "/" and the
/// prefix length: 2001:db8:1::5/32 gives 2001:db8::/32.
std::string canonicalNet(const Ipv6Net& net);

/// An address of 4 or 16 bytes as text: IPv4 dotted, an IPv4-mapped IPv6
/// address too (the set of its family takes it so), other IPv6 compressed.
std::string addressText(std::span<const uint8_t> address);

/// True for an IPv6 address or prefix as text (a zone included): of the
/// address texts met here, only IPv6 text holds a ":".
bool isIPv6Text(std::string_view text);

/// True for an address worth excluding. IPv4 (4 bytes, or 16 of an
/// IPv4-mapped IPv6 address): a global unicast address that is neither private
/// nor in the shared space 100.64.0.0/10. IPv6 (16 bytes): not unspecified,
/// loopback, link-local, unique-local or multicast. Other lengths are not useful.
bool usefulIP(std::span<const uint8_t> address);
