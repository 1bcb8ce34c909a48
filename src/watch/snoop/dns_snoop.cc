#include "watch/snoop/dns_snoop.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "sys/fd.h"

namespace {

constexpr size_t kReceiveBuffer = 65536;
// The kernel's queue in front of the socket. Its default (rmem_default) holds
// only a few milliseconds of a flood of small answers: any longer pause of
// this thread (the loop running nft, or other programs on its CPU) would lose
// answers there, before the answer queue had a chance to take or drop them.
// This one outlasts such a pause; the kernel doubles the size asked for.
// Memory is taken only while answers wait.
constexpr int kSocketQueue = 2 << 20;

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
constexpr uint32_t kSourcePortAt = 0;  // from the UDP header, whose offset is in X
constexpr uint32_t kDestinationPortAt = 2;
// IPv6: the next header field, and the UDP ports right after the fixed
// header. A datagram behind extension headers (a fragment, for one) is not
// read, as an IPv4 fragment is not.
constexpr uint32_t kNextHeaderAt = 6;
constexpr uint32_t kSourcePort6At = 40;
constexpr uint32_t kDestinationPort6At = 42;
constexpr uint32_t kWhole = 65535;
constexpr uint32_t kFragmentBits = kMoreFragments | kFragmentOffset;
// The kernel's ancillary words for the packet's EtherType and direction, at
// offsets that are negative as signed numbers.
constexpr uint32_t kEtherType = static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL);
constexpr uint32_t kPacketType = static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE);

// The socket's filter: UDP over IPv4 (no fragment, first ones included) or over IPv6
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
    /* 5 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kFragmentBits, 15, 0),      // a fragment: drop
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
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0)
    return std::unexpected(sysError("setsockopt PACKET_AUXDATA", "", errno));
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

// A packet of this host's own making (over loopback, or from a namespace or
// container of the host over veth) may leave its checksum to a device that
// never computes it: the field holds only a partial sum, and the kernel's UDP
// receive takes such a packet as checked, so the client that asked does too.
// No packet from a real network arrives so. A checked one was summed by the
// device or the kernel; any other is summed here.
bool checksumBelieved(const UdpDatagram& d, uint32_t status) {
  if (status & TP_STATUS_CSUMNOTREADY) return true;
  bool present = d.segment.size() >= 8 && (d.segment[6] | d.segment[7]) != 0;
  if (status & TP_STATUS_CSUM_VALID) return present;
  return udpChecksumHolds(d);
}

std::optional<dnsAnswer> AnswerSnoop::take(std::span<const uint8_t> packet,
                                           const PacketInfo& info, Clock::time_point now) {
  auto datagram = parseUDP(packet);
  if (!datagram) return std::nullopt;
  if (info.outgoing && datagram->toPort == kPortDNS) {
    remember(*datagram, info.interface, now);
    return std::nullopt;
  }
  return answer(*datagram, info, now);
}

bool AnswerSnoop::trusts(const UdpDatagram& query) const {
  return std::find(trusted_.begin(), trusted_.end(), DnsServer{query.to, query.v6}) !=
         trusted_.end();
}

// Anyone on the host may ask a server of their own; only the answers of the
// servers the host itself uses may teach every user's traffic a way around
// the tunnel.
void AnswerSnoop::remember(const UdpDatagram& d, int interface, Clock::time_point now) {
  if (!trusts(d)) return;
  auto query = parseDNSQuery(d.payload);
  if (!query) return;
  queries_.sent({.server = d.to, .client = d.from, .port = d.fromPort, .id = query->id,
                 .interface = interface, .v6 = d.v6},
                query->name, now);
}

// The exchange is looked up before the checksum is summed and the message
// parsed: a flood of answers nobody asked for costs a header read and a
// table probe each.
std::optional<dnsAnswer> AnswerSnoop::answer(const UdpDatagram& d, const PacketInfo& info,
                                             Clock::time_point now) {
  auto id = dnsID(d.payload);
  if (d.fromPort != kPortDNS || !id) return std::nullopt;
  DnsExchange exchange{.server = d.from, .client = d.to, .port = d.toPort, .id = *id,
                       .interface = info.interface, .v6 = d.v6};
  if (!queries_.awaits(exchange, now) || !checksumBelieved(d, info.status)) return std::nullopt;
  auto found = parseDNSResponse(d.payload);
  if (!found || !queries_.answered(exchange, found->name, now) || found->ips.empty())
    return std::nullopt;
  return found;
}

namespace {

// One packet as the socket gives it, with its link-level address and the
// checksum status of its auxiliary data.
struct Received {
  size_t size = 0;
  sockaddr_ll from{};
  uint32_t status = 0;
};

// Nothing when the receive fails, with errno telling why.
std::optional<Received> receive(int fd, std::vector<uint8_t>& buffer) {
  Received got;
  iovec data{.iov_base = buffer.data(), .iov_len = buffer.size()};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
  msghdr message{.msg_name = &got.from, .msg_namelen = sizeof got.from, .msg_iov = &data,
                 .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control,
                 .msg_flags = 0};
  ssize_t n = ::recvmsg(fd, &message, 0);
  if (n < 0) return std::nullopt;
  got.size = static_cast<size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
    tpacket_auxdata aux;
    std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
    got.status = aux.tp_status;
  }
  return got;
}

}  // namespace

Error dnsSnoop(BoundedQueue<dnsAnswer>& answers, std::vector<std::string> resolverFiles) {
  auto socket = openSnoopSocket();
  if (!socket) return socket.error();
  AnswerSnoop snoop(secretSeed());
  ResolverFiles resolvers(std::move(resolverFiles));
  std::vector<uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    auto got = receive(socket->get(), buffer);
    if (!got) {
      if (errno == EINTR) continue;
      return sysError("recvmsg", "", errno);
    }
    // The snoop repeats every test the filter makes on the bytes.
    auto protocol = got->from.sll_protocol;
    if (protocol != htons(ETH_P_IP) && protocol != htons(ETH_P_IPV6)) continue;
    auto now = Clock::now();
    if (resolvers.refresh(now)) snoop.trust(resolvers.servers());
    PacketInfo info{.outgoing = got->from.sll_pkttype == PACKET_OUTGOING,
                    .interface = got->from.sll_ifindex, .status = got->status};
    auto answer = snoop.take(std::span(buffer.data(), got->size), info, now);
    if (answer) answers.tryPush(std::move(*answer));
  }
}
