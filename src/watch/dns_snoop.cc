#include "watch/dns_snoop.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "sys/address.h"
#include "sys/fd.h"

namespace {

constexpr size_t kMaxNameText = 253;
constexpr int kMaxPointers = 17;
constexpr size_t kDnsHeader = 12;
constexpr size_t kRecordFixed = 10;  // type, class, TTL, data length
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;
constexpr size_t kReceiveBuffer = 65536;
// The kernel's queue in front of the socket. Its default (rmem_default) holds
// only a few milliseconds of a flood of small answers: any longer pause of
// this thread (the loop running nft, or other programs on its CPU) would lose
// answers there, before the answer queue had a chance to take or drop them.
// This one outlasts such a pause; the kernel doubles the size asked for.
// Memory is taken only while answers wait.
constexpr int kSocketQueue = 2 << 20;

uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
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

// Appends the useful addresses of up to `count` records from `offset`. A record
// that does not fit ends the reading; what came before it stands.
void readAddresses(std::span<const uint8_t> m, size_t offset, size_t count,
                   std::vector<std::string>& ips) {
  for (; count > 0; --count) {
    NameWalk owner = walkName(m, offset, nullptr);
    if (!owner.valid || owner.end + kRecordFixed > m.size()) return;
    size_t data = owner.end + kRecordFixed;
    size_t length = be16(m, owner.end + 8);
    if (data + length > m.size()) return;
    uint16_t type = be16(m, owner.end);
    bool in = be16(m, owner.end + 2) == kClassIN;
    bool a = in && type == kTypeA && length == 4, aaaa = in && type == kTypeAAAA && length == 16;
    if ((a || aaaa) && usefulIP(std::span(&m[data], length))) {
      if (ips.empty()) ips.reserve(std::min<size_t>(count, 8));
      ips.push_back(addressText(std::span(&m[data], length)));
    }
    offset = data + length;
  }
}

// The forced size ignores the host's rmem_max (often no more than the
// default), which the watcher may do as root; without that right the size
// stays within rmem_max. Either way a socket with the default queue still
// works.
void enlargeQueue(int fd) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketQueue, sizeof kSocketQueue) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketQueue, sizeof kSocketQueue);
}

// Offsets from the start of the IP header, where a SOCK_DGRAM packet
// socket's data begins.
constexpr uint32_t kProtocolAt = 9;
constexpr uint32_t kFragmentAt = 6;
constexpr uint32_t kFragmentOffset = 0x1fff;
constexpr uint32_t kSourcePortAt = 0;  // from the UDP header, whose offset is in X
constexpr uint32_t kDestinationPortAt = 2;
// IPv6: the next header field, and the UDP ports right after the fixed
// header. A datagram behind extension headers (a fragment, for one) is not
// read, as a later IPv4 fragment is not.
constexpr uint32_t kNextHeaderAt = 6;
constexpr uint32_t kSourcePort6At = 40;
constexpr uint32_t kDestinationPort6At = 42;
constexpr uint32_t kPortDNS = 53;
constexpr uint32_t kWhole = 65535;
// The kernel's ancillary words for the packet's EtherType and direction, at
// offsets that are negative as signed numbers.
constexpr uint32_t kEtherType = static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL);
constexpr uint32_t kPacketType = static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE);

// The socket's filter: UDP over IPv4 (not a later fragment) or over IPv6
// (directly after the fixed header), either from port 53 (an answer, whoever
// sent it) or to port 53 and sent by this host (a query that leaves).
// Everything else of the host's traffic, queries that other hosts send here
// included, never reaches this process. Jumps go forward only; their
// distances count the instructions skipped.
constexpr sock_filter kFilter[] = {
    /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kEtherType),
    /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 9),            // else 11
    /* 2 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kProtocolAt),
    /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 17),        // else drop
    /* 4 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kFragmentAt),
    /* 5 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kFragmentOffset, 15, 0),    // later fragment: drop
    /* 6 */ BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                         // X = IPv4 header length
    /* 7 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, kSourcePortAt),
    /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPortDNS, 11, 0),           // an answer: accept
    /* 9 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, kDestinationPortAt),
    /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPortDNS, 7, 10),          // 18, else drop
    /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, 9),         // else drop
    /* 12 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kNextHeaderAt),
    /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 7),        // else drop
    /* 14 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kSourcePort6At),
    /* 15 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPortDNS, 4, 0),           // an answer: accept
    /* 16 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kDestinationPort6At),
    /* 17 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPortDNS, 0, 3),           // else drop
    /* 18 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kPacketType),
    /* 19 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 1),    // a query that leaves
    /* 20 */ BPF_STMT(BPF_RET | BPF_K, kWhole),
    /* 21 */ BPF_STMT(BPF_RET | BPF_K, 0),
};

// Only a socket of every protocol (ETH_P_ALL) sees the packets the host
// sends; one of a single protocol sees what arrives. The socket is made for
// no protocol, which receives nothing, and bound to all of them (on every
// interface) once the filter is on, so no packet ever reaches it unfiltered.
Result<Fd> openSnoopSocket() {
  Fd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(sysError("socket", "", errno));
  auto code = std::to_array(kFilter);
  sock_fprog program{.len = static_cast<unsigned short>(code.size()), .filter = code.data()};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
    return std::unexpected(sysError("setsockopt SO_ATTACH_FILTER", "", errno));
  enlargeQueue(fd.get());
  sockaddr_ll every{.sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_ALL)};
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&every), sizeof every) != 0)
    return std::unexpected(sysError("bind", "", errno));
  return fd;
}

uint64_t secretSeed() {
  std::random_device device;
  return static_cast<uint64_t>(device()) << 32 | device();
}

}  // namespace

std::span<const sock_filter> snoopFilter() { return kFilter; }

// An IPv6 packet whose fixed header is followed directly by UDP. Bytes past
// the payload length (link-layer padding) are not part of it.
std::optional<UdpDatagram> parseUDP6(std::span<const uint8_t> p) {
  constexpr size_t header = 40;
  if (p.size() < header + 8 || p[6] != IPPROTO_UDP) return std::nullopt;
  size_t total = header + be16(p, 4);
  if (total > p.size() || total < header + 8) return std::nullopt;
  UdpDatagram d{.fromPort = be16(p, header), .toPort = be16(p, header + 2),
                .payload = p.subspan(header + 8, total - header - 8)};
  std::copy(&p[8], &p[24], d.from.begin());
  std::copy(&p[24], &p[40], d.to.begin());
  return d;
}

std::optional<UdpDatagram> parseUDP(std::span<const uint8_t> p) {
  if (!p.empty() && p[0] >> 4 == 6) return parseUDP6(p);
  if (p.size() < 20 || p[0] >> 4 != 4 || p[9] != IPPROTO_UDP) return std::nullopt;
  size_t header = (p[0] & 0x0F) * 4u;
  size_t total = be16(p, 2);
  if (header < 20 || total > p.size() || total < header + 8) return std::nullopt;
  if ((be16(p, 6) & kFragmentOffset) != 0) return std::nullopt;
  return UdpDatagram{.from = mappedIPv4(&p[12]),
                     .to = mappedIPv4(&p[16]),
                     .fromPort = be16(p, header),
                     .toPort = be16(p, header + 2),
                     .payload = p.subspan(header + 8, total - header - 8)};
}

std::optional<std::span<const uint8_t>> udpPayload(std::span<const uint8_t> p, uint16_t port) {
  auto datagram = parseUDP(p);
  if (!datagram || datagram->fromPort != port) return std::nullopt;
  return datagram->payload;
}

dnsNameResult dnsName(std::span<const uint8_t> message, size_t offset) {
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
  readAddresses(m, question.end + 4, be16(m, 6), answer.ips);
  return answer;
}

std::optional<dnsQuestion> parseDNSQuery(std::span<const uint8_t> m) {
  if (m.size() < kDnsHeader) return std::nullopt;
  // A query (no response bit) of the standard kind (operation code 0).
  if ((be16(m, 2) & 0xF800) != 0 || be16(m, 4) != 1) return std::nullopt;
  char name[kMaxNameText];
  NameWalk question = walkName(m, kDnsHeader, name);
  if (!question.valid || question.end + 4 > m.size()) return std::nullopt;
  return dnsQuestion{be16(m, 0), std::string(name, question.length)};
}

std::optional<dnsAnswer> AnswerSnoop::take(std::span<const uint8_t> packet, bool outgoing,
                                           Clock::time_point now) {
  auto datagram = parseUDP(packet);
  if (!datagram) return std::nullopt;
  if (outgoing && datagram->toPort == kPortDNS) {
    if (auto query = parseDNSQuery(datagram->payload))
      queries_.sent({datagram->to, datagram->fromPort, query->id}, query->name, now);
    return std::nullopt;
  }
  return answer(*datagram, now);
}

// The exchange is looked up before the message is parsed: a flood of answers
// nobody asked for costs a header read and a table probe each.
std::optional<dnsAnswer> AnswerSnoop::answer(const UdpDatagram& d, Clock::time_point now) {
  if (d.fromPort != kPortDNS || d.payload.size() < kDnsHeader) return std::nullopt;
  DnsExchange exchange{d.from, d.toPort, be16(d.payload, 0)};
  if (!queries_.awaits(exchange, now)) return std::nullopt;
  auto found = parseDNSResponse(d.payload);
  if (!found || !queries_.answered(exchange, found->name, now) || found->ips.empty())
    return std::nullopt;
  return found;
}

Error dnsSnoop(BoundedQueue<dnsAnswer>& answers) {
  auto socket = openSnoopSocket();
  if (!socket) return socket.error();
  AnswerSnoop snoop(secretSeed());
  std::vector<uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    sockaddr_ll from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(socket->get(), buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("recvfrom", "", errno);
    }
    // The snoop repeats every test the filter makes on the bytes.
    if (from.sll_protocol != htons(ETH_P_IP) && from.sll_protocol != htons(ETH_P_IPV6)) continue;
    auto answer = snoop.take(std::span(buffer.data(), static_cast<size_t>(n)),
                             from.sll_pkttype == PACKET_OUTGOING, Clock::now());
    if (answer) answers.tryPush(std::move(*answer));
  }
}
