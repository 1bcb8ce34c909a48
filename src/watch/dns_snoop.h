#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sys/error.h"
#include "sys/clock.h"
#include "watch/query_table.h"
#include "watch/queue.h"

/// One snooped DNS answer.
struct dnsAnswer {
  std::string name;              ///< question name, lower case, no final dot
  std::vector<std::string> ips;  ///< useful A and AAAA addresses as text, in record order
};

/// A name read from a DNS message.
struct dnsNameResult {
  std::string text;  ///< labels joined with ".", lower case; empty when invalid
  size_t end = 0;    ///< offset just after the name where it was met; 0 when invalid
  bool valid = false;
};

/// The addresses, ports and payload of a UDP datagram.
struct UdpDatagram {
  netAddress from{};  ///< source address
  netAddress to{};    ///< destination address
  uint16_t fromPort = 0;
  uint16_t toPort = 0;
  std::span<const uint8_t> payload;
};

/// The datagram of a UDP packet over IPv4 or IPv6 (UDP right after the fixed
/// header), or nothing for any other packet and for later IPv4 fragments;
/// the payload is cut as udpPayload cuts it.
std::optional<UdpDatagram> parseUDP(std::span<const uint8_t> packet);

/// The UDP payload of an IPv4 or IPv6 packet sent from UDP port `port`, or
/// nothing for any other packet and for later fragments. Bytes past the IP
/// total or payload length (link-layer padding) are not part of it; the UDP
/// length is not consulted.
std::optional<std::span<const uint8_t>> udpPayload(std::span<const uint8_t> packet,
                                                   uint16_t port);

/// Reads the (possibly compressed) name at `offset` of `message`.
dnsNameResult dnsName(std::span<const uint8_t> message, size_t offset);

/// The question name and the useful A and AAAA addresses of a DNS response, or
/// nothing when the message is not a usable response (the list may be empty).
std::optional<dnsAnswer> parseDNSResponse(std::span<const uint8_t> message);

/// The transaction ID and the question name of a standard query.
struct dnsQuestion {
  uint16_t id = 0;
  std::string name;  ///< lower case, no final dot
};

/// The question of a DNS message that is a standard query with one question,
/// or nothing.
std::optional<dnsQuestion> parseDNSQuery(std::span<const uint8_t> message);

/// Believes a DNS answer only when it answers a query that left this host:
/// it comes from the query's server, port 53, to the query's client port,
/// with its transaction ID and question, within a few seconds.
class AnswerSnoop {
 public:
  /// `seed` keys the table of queries (see QueryTable).
  explicit AnswerSnoop(uint64_t seed) : queries_(seed) {}

  /// Reads one IP packet as the packet socket gives it; `outgoing` when
  /// this host sent it. A query that leaves is remembered; the answer to one
  /// is given back when it has useful addresses. Anything else gives nothing.
  std::optional<dnsAnswer> take(std::span<const uint8_t> packet, bool outgoing,
                                Clock::time_point now);

 private:
  std::optional<dnsAnswer> answer(const UdpDatagram& datagram, Clock::time_point now);
  QueryTable queries_;
};

/// The packet socket's filter program: UDP over IPv4 (not a later fragment)
/// or IPv6, from port 53, or to port 53 when this host sends it.
std::span<const sock_filter> snoopFilter();

/// Reads the DNS queries this host sends and the answers it receives over
/// UDP of either family, and offers each answer to one of those queries that has useful
/// addresses to `answers` without waiting. Returns only when the packet
/// socket cannot be set up or a receive fails.
Error dnsSnoop(BoundedQueue<dnsAnswer>& answers);
