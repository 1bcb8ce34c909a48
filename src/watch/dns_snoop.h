#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <optional>
#include <span>

#include "sys/clock.h"
#include "sys/error.h"
#include "watch/dns_answer.h"
#include "watch/query_table.h"
#include "watch/queue.h"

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
