#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sys/error.h"
#include "watch/queue.h"

/// One snooped DNS answer.
struct dnsAnswer {
  std::string name;              ///< question name, lower case, no final dot
  std::vector<std::string> ips;  ///< useful IPv4 A-record addresses, dotted, in record order
};

/// A name read from a DNS message.
struct dnsNameResult {
  std::string text;  ///< labels joined with ".", lower case; empty when invalid
  size_t end = 0;    ///< offset just after the name where it was met; 0 when invalid
  bool valid = false;
};

/// The UDP payload of an IPv4 packet sent from UDP port `port`, or nothing for
/// any other packet and for later fragments. Bytes past the IPv4 total length
/// (link-layer padding) are not part of it; the UDP length is not consulted.
std::optional<std::span<const uint8_t>> udpPayload(std::span<const uint8_t> packet,
                                                   uint16_t port);

/// Reads the (possibly compressed) name at `offset` of `message`.
dnsNameResult dnsName(std::span<const uint8_t> message, size_t offset);

/// The question name and the useful A-record addresses of a DNS response, or
/// nothing when the message is not a usable response (the list may be empty).
std::optional<dnsAnswer> parseDNSResponse(std::span<const uint8_t> message);

/// Reads the IPv4 DNS answers the host receives over UDP and offers each one
/// with useful addresses to `answers` without waiting. Returns only when the
/// packet socket cannot be set up or a receive fails.
Error dnsSnoop(BoundedQueue<dnsAnswer>& answers);
