#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sys/clock.h"
#include "sys/error.h"
#include "watch/snoop/dns_answer.h"
#include "watch/snoop/dns_snoop_servers.h"
#include "watch/snoop/query_table.h"
#include "watch/queue.h"

/// What the packet socket tells of a packet besides its bytes.
struct PacketInfo {
  bool outgoing = false;  ///< this host sent it
  int interface = 0;      ///< the index of the interface it passed
  uint32_t status = 0;    ///< tp_status of its PACKET_AUXDATA: whether its checksum is checked
};

/// Believes a DNS answer only when it answers a query that left this host for
/// one of the servers it trusts: it comes from the query's server, port 53,
/// on the interface the query left on, to the query's client address and
/// port, with its transaction ID and question and a checksum to believe,
/// within a few seconds.
class AnswerSnoop {
 public:
  /// `seed` keys the table of queries (see QueryTable).
  explicit AnswerSnoop(uint64_t seed) : queries_(seed) {}

  /// The servers whose answers count from now on; a query to any other is
  /// not remembered. None at first.
  void trust(std::vector<DnsServer> servers) { trusted_ = std::move(servers); }

  /// Reads one IP packet as the packet socket gives it. A query that leaves
  /// for a trusted server is remembered; the answer to one is given back
  /// when it has useful addresses. Anything else gives nothing.
  std::optional<dnsAnswer> take(std::span<const uint8_t> packet, const PacketInfo& info,
                                Clock::time_point now);

 private:
  void remember(const UdpDatagram& query, int interface, Clock::time_point now);
  std::optional<dnsAnswer> answer(const UdpDatagram& datagram, const PacketInfo& info,
                                  Clock::time_point now);
  bool trusts(const UdpDatagram& query) const;
  QueryTable queries_;
  std::vector<DnsServer> trusted_;
};

/// Whether the UDP checksum of a datagram that arrived with the packet
/// socket's `status` (TP_STATUS_* bits) is to be believed: as the kernel's
/// own UDP receive would, but never an absent (zero) one.
bool checksumBelieved(const UdpDatagram& datagram, uint32_t status);

/// The packet socket's filter program: UDP over IPv4 (not a fragment) or
/// IPv6, from port 53, or to port 53 when this host sends it.
std::span<const sock_filter> snoopFilter();

/// Reads the DNS queries this host sends and the answers it receives over
/// UDP of either family, and offers each answer to one of those queries that
/// has useful addresses to `answers` without waiting. Only queries to the
/// servers that `resolverFiles` (resolv.conf files) name count; the files
/// are looked at again about once a second. Returns only when the packet
/// socket cannot be set up or a receive fails.
Error dnsSnoop(BoundedQueue<dnsAnswer>& answers, std::vector<std::string> resolverFiles);
