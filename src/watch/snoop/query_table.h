#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sys/address.h"
#include "sys/clock.h"

/// An address of either family; IPv4 in its IPv4-mapped IPv6 form
/// (`mappedIPv4`), so that both fit one key. The family is kept beside it.
using NetAddress = Ipv6;

/// What ties a DNS answer to the query it answers, besides the question: the
/// answer comes back the way the query went, reversed.
struct DnsExchange {
  NetAddress server{};  ///< where the query went; the answer comes from there, port 53
  NetAddress client{};  ///< where it came from; the answer goes there
  uint16_t port = 0;    ///< the client's UDP port, to which the answer goes
  uint16_t id = 0;      ///< the transaction ID that the answer repeats
  int interface = 0;    ///< the index of the interface the query left on and the answer arrives on
  bool v6 = false;      ///< the family of both
  bool operator==(const DnsExchange&) const = default;
};

/// The DNS queries that left this host in the last few seconds, so that only
/// their answers are believed. Fixed memory: a new query takes the place of
/// the oldest one of its bucket when the bucket is full. Not thread-safe;
/// the snooping task alone uses it.
class QueryTable {
 public:
  static constexpr size_t kBuckets = 128;
  static constexpr size_t kWays = 8;
  static constexpr size_t kCapacity = kBuckets * kWays;
  /// A client gives up on an answer long before this.
  static constexpr std::chrono::seconds kLifetime{5};

  /// `seed` keys the hashes, so that nobody outside can work out in advance
  /// which queries share a bucket or which names share a hash.
  explicit QueryTable(uint64_t seed);

  /// Remembers a query for the lowercase question `name`; a repeat of the
  /// same exchange takes its twin's place with the new name and time.
  void sent(const DnsExchange& query, std::string_view name, Clock::time_point now);
  /// True when a query of this exchange was sent less than kLifetime ago.
  bool awaits(const DnsExchange& answer, Clock::time_point now) const;
  /// True, once, for the answer of a remembered query: the same exchange and
  /// the same lowercase question name, within the lifetime. The query is
  /// forgotten then, so a second copy of the answer finds nothing.
  bool answered(const DnsExchange& answer, std::string_view name, Clock::time_point now);
  /// The queries still awaiting an answer.
  size_t pending(Clock::time_point now) const;

 private:
  // The question name is kept as a keyed hash: a slot has a fixed size
  // whatever the name's length, and a name can only be mistaken for another
  // by an answer that also has a pending query's server, port and ID.
  struct Slot {
    DnsExchange key;
    uint64_t name = 0;
    Clock::time_point at{};
    bool used = false;
  };

  size_t bucket(const DnsExchange& key) const;
  uint64_t nameHash(std::string_view name) const;
  std::optional<size_t> find(const DnsExchange& key, Clock::time_point now) const;
  bool live(const Slot& slot, Clock::time_point now) const;

  uint64_t seed_;
  std::vector<Slot> slots_;
};
