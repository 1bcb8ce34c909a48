#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sys/address.h"

// DNS messages and the UDP datagrams that carry them, read from the bytes of
// an IP packet. Pure functions of their input: every length is checked
// against the bytes, so a hostile packet costs a bounded read and no more.

/// The port DNS servers answer from.
inline constexpr uint16_t kPortDNS = 53;
/// The fragment offset bits of an IPv4 header's flags and fragment word; not
/// zero in a later fragment, which carries no UDP header.
inline constexpr uint16_t kFragmentOffset = 0x1FFF;
/// The "more fragments" flag of the same word: set in a first fragment, whose
/// UDP checksum covers bytes that have not arrived yet.
inline constexpr uint16_t kMoreFragments = 0x2000;
/// The fixed header of a DNS message.
inline constexpr size_t kDnsHeader = 12;
/// The most CNAME steps followed from a question name to its addresses; real
/// chains of content networks take two or three.
inline constexpr size_t kMaxAliases = 8;

/// One snooped DNS answer.
struct dnsAnswer {
  std::string name;              ///< question name, lower case, no final dot
  std::vector<std::string> ips;  ///< useful A and AAAA addresses as text, in record order
};

/// A name read from a DNS message.
struct DnsNameResult {
  std::string text;  ///< labels joined with ".", lower case; empty when invalid
  size_t end = 0;    ///< offset just after the name where it was met; 0 when invalid
  bool valid = false;
};

/// The addresses, ports and payload of a UDP datagram; an IPv4 address in
/// its IPv4-mapped form (`mappedIPv4`), with `v6` telling the families apart.
struct UdpDatagram {
  Ipv6 from{};  ///< source address
  Ipv6 to{};    ///< destination address
  bool v6 = false;  ///< carried by IPv6
  uint16_t fromPort = 0;
  uint16_t toPort = 0;
  std::span<const uint8_t> payload;
  std::span<const uint8_t> segment;  ///< the UDP header and payload, as the checksum covers them
};

/// The datagram of a UDP packet over IPv4 or IPv6 (UDP right after the fixed
/// header), or nothing for any other packet, for IPv4 fragments (first ones
/// too) and for IPv6 packets with an IPv4-mapped address, which no real
/// IPv6 packet carries; the payload is cut as udpPayload cuts it.
std::optional<UdpDatagram> parseUDP(std::span<const uint8_t> packet);

/// True when the datagram's UDP checksum is present and right: its UDP
/// length is the one the IP header gives, and the sum over the pseudo-header
/// and the segment comes out whole. A zero checksum fails: for IPv4 it means
/// none was computed, for IPv6 it is not allowed.
bool udpChecksumHolds(const UdpDatagram& datagram);

/// The UDP payload of an IPv4 or IPv6 packet sent from UDP port `port`, or
/// nothing for any other packet and for fragments. Bytes past the IP
/// total or payload length (link-layer padding) are not part of it; the UDP
/// length is not consulted.
std::optional<std::span<const uint8_t>> udpPayload(std::span<const uint8_t> packet,
                                                   uint16_t port);

/// The transaction ID of a message that holds a whole header, or nothing.
std::optional<uint16_t> dnsID(std::span<const uint8_t> message);

/// Reads the (possibly compressed) name at `offset` of `message`.
DnsNameResult dnsName(std::span<const uint8_t> message, size_t offset);

/// The question name and the useful A and AAAA addresses of a DNS response, or
/// nothing when the message is not a usable response (the list may be empty).
/// Only addresses of class IN owned by the question name, or by a name that
/// the answer section's CNAME records lead to from it (at most kMaxAliases
/// steps), count: a server may add records for other names, but only these
/// answer the question.
std::optional<dnsAnswer> parseDNSResponse(std::span<const uint8_t> message);

/// The transaction ID and the question name of a standard query.
struct DnsQuestion {
  uint16_t id = 0;
  std::string name;  ///< lower case, no final dot
};

/// The question of a DNS message that is a standard query with one question,
/// or nothing.
std::optional<DnsQuestion> parseDNSQuery(std::span<const uint8_t> message);
