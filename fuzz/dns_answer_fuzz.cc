// Feeds arbitrary packets to udpPayload, arbitrary messages (the packet
// itself, and its payload when it has one) to parseDNSResponse and
// parseDNSQuery, and the packet to a snoop twice, once as a query that
// leaves and once as an answer that arrives.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.h"
#include "sys/address.h"
#include "sys/strings.h"
#include "watch/snoop/dns_answer.h"
#include "watch/snoop/dns_snoop.h"

namespace {

void checkAnswer(std::span<const uint8_t> message) {
  auto answer = parseDNSResponse(message);
  if (!answer) return;
  check(answer->name.size() <= 253, "a name of at most 253 bytes");
  check(lowerAscii(answer->name) == answer->name, "a name in lower case");
  auto question = dnsName(message, 12);
  check(question.valid && question.text == answer->name, "the name is the question's");
  // Every A record takes at least 15 bytes: a pointer or the root, 10 fixed bytes, 4 of data.
  check(answer->ips.size() * 15 <= message.size(), "no more addresses than records fit");
  for (const auto& ip : answer->ips) {
    // An A record's address in dotted-decimal form, an AAAA record's in
    // compressed IPv6 form; both only when useful.
    if (auto v4 = parseIpv4(ip)) {
      check(formatIpv4(*v4) == ip, "IPv4 addresses in dotted-decimal form");
      check(usefulIP(*v4), "only useful IPv4 addresses");
      continue;
    }
    auto v6 = parseIpv6(ip);
    check(v6 && formatIpv6(*v6) == ip, "IPv6 addresses in compressed form");
    check(usefulIP(*v6), "only useful IPv6 addresses");
  }
}

void checkQuery(std::span<const uint8_t> message) {
  auto query = parseDNSQuery(message);
  if (!query) return;
  check(query->name.size() <= 253, "a query name of at most 253 bytes");
  check(lowerAscii(query->name) == query->name, "a query name in lower case");
  check(query->id == (message[0] << 8 | message[1]), "the query's own ID");
}

// A packet that answers itself can only teach when it passes as both a query
// and a response: it never can, the response bit tells them apart.
// The snoop trusts the packet's destination, so that it may be remembered
// as a query.
void checkSnoop(std::span<const uint8_t> packet) {
  AnswerSnoop snoop(1);
  if (auto datagram = parseUDP(packet)) snoop.trust({{datagram->to, datagram->v6}});
  Clock::time_point now{};
  check(!snoop.take(packet, {.outgoing = true}, now), "a packet that leaves teaches nothing");
  check(!snoop.take(packet, {}, now), "an answer to itself teaches nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> packet(data, size);
  if (auto payload = udpPayload(packet, 53)) {
    check(payload->data() >= packet.data() + 28 &&
              payload->data() + payload->size() <= packet.data() + packet.size(),
          "a payload lies after the headers, inside the packet");
    checkAnswer(*payload);
  }
  if (auto datagram = parseUDP(packet)) checkQuery(datagram->payload);
  checkAnswer(packet);
  checkQuery(packet);
  checkSnoop(packet);
  return 0;
}
