#include "watch/snoop/dns_answer.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxNameText = 253;
constexpr int kMaxPointers = 17;
constexpr size_t kRecordFixed = 10;  // type, class, TTL, data length
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kClassIN = 1;

uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// The sum of the bytes as big-endian 16-bit words, an odd last byte padded
// with zero; carries are folded in by `fold`.
uint64_t onesSum(std::span<const uint8_t> b) {
  uint64_t sum = 0;
  size_t even = b.size() & ~size_t{1};
  for (size_t i = 0; i < even; i += 2) sum += static_cast<uint64_t>(b[i] << 8 | b[i + 1]);
  if (even < b.size()) sum += static_cast<uint64_t>(b[even] << 8);
  return sum;
}

uint16_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

char lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Where a name ends and how long its text is.
struct NameWalk {
  size_t end = 0;
  size_t length = 0;
  bool valid = false;
};

// Reads the name at `offset`, writing its lower-cased text to `out` (room for
// kMaxNameText bytes) when given. Text only grows, so a name is given up as
// soon as it passes the limit; that also bounds the work of a hostile message.
NameWalk walkName(std::span<const uint8_t> m, size_t offset, char* out) {
  size_t length = 0;
  size_t end = 0;  // a pointer's end is at least 2, so 0 means none followed yet
  int pointers = 0;
  while (offset < m.size()) {
    uint8_t c = m[offset];
    if (c == 0) return {end ? end : offset + 1, length, true};
    if ((c & 0xC0) == 0xC0) {
      if (offset + 1 >= m.size() || pointers == kMaxPointers) return {};
      if (!end) end = offset + 2;
      offset = static_cast<size_t>((c & 0x3F) << 8 | m[offset + 1]);
      ++pointers;
      continue;
    }
    if (c & 0xC0) return {};
    if (offset + 1 + c > m.size()) return {};
    size_t sep = length ? 1 : 0;
    if (length + sep + c > kMaxNameText) return {};
    if (out) {
      if (sep) out[length] = '.';
      for (size_t i = 0; i < c; ++i) out[length + sep + i] = lower(m[offset + 1 + i]);
    }
    length += sep + c;
    offset += 1 + c;
  }
  return {};
}

// Where one record of the answer section lies in the message.
struct Record {
  size_t owner = 0;  // offset of the owner name
  uint16_t type = 0;
  bool in = false;  // of class IN
  size_t data = 0;
  size_t length = 0;
};

// Where the name at `offset` ends in place: after its zero byte or its
// first pointer, which is not followed. Whether the name it points to is
// readable is asked only of the names that are compared.
std::optional<size_t> nameEnd(std::span<const uint8_t> m, size_t offset) {
  while (offset < m.size()) {
    uint8_t c = m[offset];
    if (c == 0) return offset + 1;
    if ((c & 0xC0) == 0xC0) return offset + 2 <= m.size() ? std::optional(offset + 2) : std::nullopt;
    if (c & 0xC0) return std::nullopt;
    offset += 1 + c;
  }
  return std::nullopt;
}

// Calls `visit` with each of up to `count` records from `offset` until it
// returns false. A record that does not fit ends the walk; what came before
// it stands. The records are walked again for each use rather than kept:
// answers hold a handful, and a walk reads only their fixed fields.
template <class Visit>
void eachRecord(std::span<const uint8_t> m, size_t offset, size_t count, Visit visit) {
  for (; count > 0; --count) {
    auto end = nameEnd(m, offset);
    if (!end || *end + kRecordFixed > m.size()) return;
    Record r{.owner = offset, .type = be16(m, *end), .in = be16(m, *end + 2) == kClassIN,
             .data = *end + kRecordFixed, .length = be16(m, *end + 8)};
    if (r.data + r.length > m.size()) return;
    if (!visit(r)) return;
    offset = r.data + r.length;
  }
}

// Follows compression pointers from `at` to the next label; false when the
// name is not readable there.
bool toLabel(std::span<const uint8_t> m, size_t& at, int& pointers) {
  while (at + 1 < m.size() && (m[at] & 0xC0) == 0xC0) {
    if (pointers++ == kMaxPointers) return false;
    at = static_cast<size_t>((m[at] & 0x3F) << 8 | m[at + 1]);
  }
  return at < m.size() && (m[at] & 0xC0) == 0 && at + 1 + m[at] <= m.size();
}

// Whether the names at offsets `a` and `b` are the same, letter case aside,
// compared in place: two pointers to one name meet at once.
bool sameName(std::span<const uint8_t> m, size_t a, size_t b) {
  int pointersA = 0, pointersB = 0;
  for (size_t text = 0; text <= kMaxNameText + 1;) {
    if (!toLabel(m, a, pointersA) || !toLabel(m, b, pointersB)) return false;
    if (a == b) return true;
    uint8_t length = m[a];
    if (length != m[b]) return false;
    if (length == 0) return true;
    for (size_t i = 1; i <= length; ++i)
      if (lower(m[a + i]) != lower(m[b + i])) return false;
    a += 1 + length;
    b += 1 + length;
    text += 1 + length;
  }
  return false;
}

// The question name (at kDnsHeader) and the names its CNAME chain leads to,
// as offsets of the names in the message.
struct Chain {
  std::array<size_t, kMaxAliases + 1> names{kDnsHeader};
  size_t count = 1;

  // From the end: the addresses belong to the chain's last name.
  bool holds(std::span<const uint8_t> m, size_t name) const {
    for (size_t i = count; i > 0; --i)
      if (sameName(m, names[i - 1], name)) return true;
    return false;
  }
};

// The target of a CNAME record of class IN owned by `name`, when its name
// lies within the record's data.
std::optional<size_t> aliasOf(std::span<const uint8_t> m, size_t records, size_t count,
                              size_t name) {
  std::optional<size_t> target;
  eachRecord(m, records, count, [&](const Record& r) {
    if (r.type != kTypeCNAME || !r.in || !sameName(m, r.owner, name)) return true;
    NameWalk walk = walkName(m, r.data, nullptr);
    if (walk.valid && walk.end <= r.data + r.length) target = r.data;
    return !target;
  });
  return target;
}

// A chain that loops back on itself ends at the bound, its names repeated:
// cheaper than comparing each new name with all before it, which the chain
// of distinct names that servers send would pay at every step.
Chain chainOf(std::span<const uint8_t> m, size_t records, size_t count) {
  Chain chain;
  while (chain.count < chain.names.size()) {
    auto alias = aliasOf(m, records, count, chain.names[chain.count - 1]);
    if (!alias) break;
    chain.names[chain.count++] = *alias;
  }
  return chain;
}

// The useful addresses of the records owned by a name of the chain, in
// record order.
void readAddresses(std::span<const uint8_t> m, size_t records, size_t count, const Chain& chain,
                   std::vector<std::string>& ips) {
  eachRecord(m, records, count, [&](const Record& r) {
    bool a = r.in && r.type == kTypeA && r.length == 4;
    bool aaaa = r.in && r.type == kTypeAAAA && r.length == 16;
    auto address = m.subspan(r.data, r.length);  // empty at the very end
    if ((a || aaaa) && usefulIP(address) && chain.holds(m, r.owner)) {
      if (ips.empty()) ips.reserve(std::min<size_t>(count, 8));
      ips.push_back(addressText(address));
    }
    return true;
  });
}

// An IPv6 packet whose fixed header is followed directly by UDP. Bytes past
// the payload length (link-layer padding) are not part of it.
std::optional<UdpDatagram> parseUDP6(std::span<const uint8_t> p) {
  constexpr size_t header = 40;
  if (p.size() < header + 8 || p[6] != IPPROTO_UDP) return std::nullopt;
  size_t total = header + be16(p, 4);
  if (total > p.size() || total < header + 8) return std::nullopt;
  // Such an address stands for an IPv4 one only inside a host's sockets; on
  // the wire it is a forgery meant to meet a key of the other family.
  if (isMappedIPv4(p.subspan(8, 16)) || isMappedIPv4(p.subspan(24, 16))) return std::nullopt;
  UdpDatagram d{.v6 = true, .fromPort = be16(p, header), .toPort = be16(p, header + 2),
                .payload = p.subspan(header + 8, total - header - 8),
                .segment = p.subspan(header, total - header)};
  std::copy(&p[8], &p[24], d.from.begin());
  std::copy(&p[24], &p[40], d.to.begin());
  return d;
}

}  // namespace

std::optional<UdpDatagram> parseUDP(std::span<const uint8_t> p) {
  if (!p.empty() && p[0] >> 4 == 6) return parseUDP6(p);
  if (p.size() < 20 || p[0] >> 4 != 4 || p[9] != IPPROTO_UDP) return std::nullopt;
  size_t header = (p[0] & 0x0F) * 4u;
  size_t total = be16(p, 2);
  if (header < 20 || total > p.size() || total < header + 8) return std::nullopt;
  // A first fragment is refused as well as a later one: its checksum cannot
  // be checked before the rest arrives, and the rest may come from anyone.
  if ((be16(p, 6) & (kMoreFragments | kFragmentOffset)) != 0) return std::nullopt;
  return UdpDatagram{.from = mappedIPv4(&p[12]),
                     .to = mappedIPv4(&p[16]),
                     .fromPort = be16(p, header),
                     .toPort = be16(p, header + 2),
                     .payload = p.subspan(header + 8, total - header - 8),
                     .segment = p.subspan(header, total - header)};
}

bool udpChecksumHolds(const UdpDatagram& d) {
  const auto& s = d.segment;
  if (s.size() < 8 || be16(s, 4) != s.size() || be16(s, 6) == 0) return false;
  size_t addressBytes = d.v6 ? 16 : 4;
  uint64_t sum = IPPROTO_UDP + s.size();
  sum += onesSum(std::span(d.from).last(addressBytes));
  sum += onesSum(std::span(d.to).last(addressBytes));
  sum += onesSum(s);
  return fold(sum) == 0xFFFF;
}

std::optional<std::span<const uint8_t>> udpPayload(std::span<const uint8_t> p, uint16_t port) {
  auto datagram = parseUDP(p);
  if (!datagram || datagram->fromPort != port) return std::nullopt;
  return datagram->payload;
}

std::optional<uint16_t> dnsID(std::span<const uint8_t> message) {
  if (message.size() < kDnsHeader) return std::nullopt;
  return be16(message, 0);
}

DnsNameResult dnsName(std::span<const uint8_t> message, size_t offset) {
  char text[kMaxNameText];
  NameWalk walk = walkName(message, offset, text);
  if (!walk.valid) return {};
  return {std::string(text, walk.length), walk.end, true};
}

std::optional<dnsAnswer> parseDNSResponse(std::span<const uint8_t> m) {
  if (m.size() < kDnsHeader) return std::nullopt;
  uint16_t flags = be16(m, 2);
  if (!(flags & 0x8000) || (flags & 0x000F) != 0) return std::nullopt;
  if (be16(m, 4) != 1 || be16(m, 6) == 0) return std::nullopt;
  char name[kMaxNameText];
  NameWalk question = walkName(m, kDnsHeader, name);
  if (!question.valid || question.end + 4 > m.size()) return std::nullopt;
  dnsAnswer answer{std::string(name, question.length), {}};
  size_t records = question.end + 4, count = be16(m, 6);
  readAddresses(m, records, count, chainOf(m, records, count), answer.ips);
  return answer;
}

std::optional<DnsQuestion> parseDNSQuery(std::span<const uint8_t> m) {
  if (m.size() < kDnsHeader) return std::nullopt;
  // A query (no response bit) of the standard kind (operation code 0).
  if ((be16(m, 2) & 0xF800) != 0 || be16(m, 4) != 1) return std::nullopt;
  char name[kMaxNameText];
  NameWalk question = walkName(m, kDnsHeader, name);
  if (!question.valid || question.end + 4 > m.size()) return std::nullopt;
  return DnsQuestion{be16(m, 0), std::string(name, question.length)};
}
