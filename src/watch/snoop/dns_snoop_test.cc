#include "watch/snoop/dns_snoop.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string_view>
#include <thread>

#include "sys/fd.h"
#include "testing/dns_wire.h"
#include "testing/test_support.h"

using dns_wire::Bytes;
using dns_wire::Dns;

using Ipv4Bytes = std::array<uint8_t, 4>;

// An IPv4 UDP packet as the packet socket gives it, its checksum right.
Bytes datagram(Ipv4Bytes from, uint16_t fromPort, Ipv4Bytes to, uint16_t toPort,
               const Bytes& payload) {
  return dns_wire::udpPacket({.from = Bytes(from.begin(), from.end()),
                              .to = Bytes(to.begin(), to.end()),
                              .fromPort = fromPort,
                              .toPort = toPort,
                              .payload = payload});
}

namespace {

DnsServer serverAt(Ipv4Bytes address) { return {mappedIPv4(address.data()), false}; }

constexpr int kUplink = 2, kOther = 3;

}  // namespace

// The host 192.0.2.10 asks its resolver 198.51.100.53 from port 40000 for
// a.example with ID 0x1234 on interface 2; then one packet arrives. Only the
// answer to that query teaches.
TEST(AnswerSnoop, BelievesOnlyTheAnswerToAQueryThatLeft) {
  const Ipv4Bytes host = {192, 0, 2, 10}, server = {198, 51, 100, 53},
                  stranger = {203, 0, 113, 66}, neighbour = {192, 0, 2, 11};
  const Bytes query = Dns(0x0100).id(0x1234).question("A.Example").bytes();
  auto reply = [](uint16_t id, std::string_view name) {
    return Dns().id(id).question(name).a({203, 0, 113, 9}).bytes();
  };
  auto flipped = [](Bytes packet) {
    packet[27] ^= 1;
    return packet;
  };
  auto unsummed = [](Bytes packet) {
    packet[26] = packet[27] = 0;
    return packet;
  };
  using namespace std::chrono_literals;
  const Bytes good = datagram(server, 53, host, 40000, reply(0x1234, "a.example"));
  struct Case {
    const char* fault;
    bool queried = true;       // the query was seen
    bool queryLeaves = true;   // ... as a packet this host sent
    Ipv4Bytes resolver = {198, 51, 100, 53};  // the server the host trusts
    Bytes answer;
    int interface = kUplink;  // where the answer arrives
    uint32_t status = 0;      // its checksum status
    Clock::duration after = 50ms;
    bool want;
  };
  const Case cases[] = {
      {.fault = "the real answer refused", .answer = good, .want = true},
      {.fault = "answer in other letter case refused",
       .answer = datagram(server, 53, host, 40000, reply(0x1234, "a.EXAMPLE")), .want = true},
      {.fault = "unsolicited answer taken", .queried = false, .answer = good, .want = false},
      {.fault = "answer to a query that came in taken", .queryLeaves = false, .answer = good,
       .want = false},
      {.fault = "answer to a query for a server of the asker's own taken",
       .resolver = stranger, .answer = good, .want = false},
      {.fault = "answer arriving on another interface than the query left on taken",
       .answer = good, .interface = kOther, .want = false},
      {.fault = "answer to another client address taken",
       .answer = datagram(server, 53, neighbour, 40000, reply(0x1234, "a.example")),
       .want = false},
      {.fault = "wrong ID taken",
       .answer = datagram(server, 53, host, 40000, reply(0x1235, "a.example")), .want = false},
      {.fault = "wrong client port taken",
       .answer = datagram(server, 53, host, 40001, reply(0x1234, "a.example")), .want = false},
      {.fault = "answer from another port of the server taken",
       .answer = datagram(server, 5353, host, 40000, reply(0x1234, "a.example")), .want = false},
      {.fault = "right ID from another server taken",
       .answer = datagram(stranger, 53, host, 40000, reply(0x1234, "a.example")), .want = false},
      {.fault = "answer for another question taken",
       .answer = datagram(server, 53, host, 40000, reply(0x1234, "b.example")), .want = false},
      {.fault = "answer with a wrong checksum taken", .answer = flipped(good), .want = false},
      {.fault = "answer without a checksum taken", .answer = unsummed(good), .want = false},
      {.fault = "wrong checksum that the device checked refused", .answer = flipped(good),
       .status = TP_STATUS_CSUM_VALID, .want = true},
      {.fault = "late answer taken", .answer = good, .after = QueryTable::kLifetime,
       .want = false},
      {.fault = "answer with only private addresses sent",
       .answer = datagram(server, 53, host, 40000,
                          Dns().id(0x1234).question("a.example").a({10, 0, 0, 1}).bytes()),
       .want = false},
      {.fault = "the query itself taken as an answer",
       .answer = datagram(host, 40000, server, 53, query), .want = false},
  };
  const Clock::time_point start{1h};
  for (const Case& c : cases) {
    AnswerSnoop snoop(7);
    snoop.trust({serverAt(c.resolver)});
    if (c.queried) {
      EXPECT_FALSE(snoop.take(datagram(host, 40000, server, 53, query),
                              {.outgoing = c.queryLeaves, .interface = kUplink}, start));
    }
    auto got = snoop.take(c.answer, {.interface = c.interface, .status = c.status},
                          start + c.after);
    ASSERT_EQ(got.has_value(), c.want) << c.fault;
    if (got) {
      EXPECT_EQ(got->name, "a.example") << c.fault;
      EXPECT_EQ(got->ips, std::vector<std::string>{"203.0.113.9"}) << c.fault;
    }
  }
}

// An IPv6 packet from ::ffff:198.51.100.53 is no answer of the IPv4 server
// of that address: the kernel never sends such a packet, only a forger does.
TEST(AnswerSnoop, AMappedIPv6SourceNeverAnswersAnIPv4Query) {
  const Bytes host = {192, 0, 2, 10}, server = {198, 51, 100, 53};
  Bytes mappedHost(10, 0), mappedServer(10, 0);
  for (Bytes* b : {&mappedHost, &mappedServer}) b->insert(b->end(), {0xff, 0xff});
  mappedHost.insert(mappedHost.end(), host.begin(), host.end());
  mappedServer.insert(mappedServer.end(), server.begin(), server.end());
  const Clock::time_point now{std::chrono::hours(1)};
  AnswerSnoop snoop(7);
  snoop.trust({serverAt({198, 51, 100, 53})});
  Bytes query = dns_wire::udpPacket({.from = host, .to = server, .fromPort = 40000, .toPort = 53,
                                     .payload = Dns(0x0100).question("a.example").bytes()});
  Bytes answer = Dns().question("a.example").a({203, 0, 113, 9}).bytes();
  EXPECT_FALSE(snoop.take(query, {.outgoing = true, .interface = kUplink}, now));
  EXPECT_FALSE(snoop.take(dns_wire::udpPacket({.from = mappedServer, .to = mappedHost,
                                               .payload = answer}),
                          {.interface = kUplink}, now))
      << "a mapped source matched the IPv4 query";
  EXPECT_TRUE(snoop.take(dns_wire::udpPacket({.from = server, .to = host, .payload = answer}),
                         {.interface = kUplink}, now))
      << "the real answer was used up by the forgery";
}

// On lo a packet socket sees every packet twice, as it leaves and as it
// arrives: the query counts once, and so does its answer.
TEST(AnswerSnoop, BothLegsOnLoopbackTeachOnce) {
  const Ipv4Bytes local = {127, 0, 0, 1}, stub = {127, 0, 0, 53};
  const Bytes query = datagram(local, 40000, stub, 53, Dns(0x0100).question("a.example").bytes());
  const Bytes answer = datagram(stub, 53, local, 40000,
                                Dns().question("a.example").a({203, 0, 113, 9}).bytes());
  const Clock::time_point now{std::chrono::hours(1)};
  AnswerSnoop snoop(7);
  snoop.trust({serverAt(stub)});
  EXPECT_FALSE(snoop.take(query, {.outgoing = true, .interface = 1}, now));
  EXPECT_FALSE(snoop.take(query, {.interface = 1}, now));
  EXPECT_TRUE(snoop.take(answer, {.outgoing = true, .interface = 1}, now));
  EXPECT_FALSE(snoop.take(answer, {.interface = 1}, now)) << "the second leg taught again";
}

// What is believed of a checksum: what the kernel believes, never an absent one.
TEST(ChecksumBelieved, AsTheKernelsUdpReceiveButNeverAbsent) {
  const Bytes from = {198, 51, 100, 53}, to = {192, 0, 2, 10};
  const Bytes right = dns_wire::udpPacket({.from = from, .to = to, .payload = {1, 2, 3}});
  Bytes wrong = right, zero = right, partial = right;
  wrong[26] ^= 0x10;
  zero[26] = zero[27] = 0;
  partial[26] = 0x12;  // a pseudo-header sum, as a device that sums later leaves it
  partial[27] = 0x34;
  struct Case {
    const char* fault;
    Bytes packet;
    uint32_t status;
    bool want;
  };
  const Case cases[] = {
      {.fault = "a right sum refused", .packet = right, .status = 0, .want = true},
      {.fault = "a wrong sum believed", .packet = wrong, .status = 0, .want = false},
      {.fault = "no sum believed", .packet = zero, .status = 0, .want = false},
      {.fault = "no sum believed on the device's word", .packet = zero,
       .status = TP_STATUS_CSUM_VALID, .want = false},
      {.fault = "the device's check not believed", .packet = wrong,
       .status = TP_STATUS_CSUM_VALID, .want = true},
      {.fault = "a local packet whose sum is left to the device refused", .packet = partial,
       .status = TP_STATUS_CSUMNOTREADY, .want = true},
      {.fault = "other status bits taken for a check", .packet = wrong,
       .status = TP_STATUS_USER | TP_STATUS_VLAN_VALID, .want = false},
  };
  for (const Case& c : cases) {
    auto datagram = parseUDP(c.packet);
    ASSERT_TRUE(datagram) << c.fault;
    EXPECT_EQ(checksumBelieved(*datagram, c.status), c.want) << c.fault;
  }
}

namespace {

bool loopbackUp() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags |= IFF_UP;
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

// A UDP socket bound to 127.0.0.1:port.
Fd boundTo(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return Fd();
  return fd;
}

void sendTo(const Fd& from, uint16_t port, const Bytes& message) {
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ::sendto(from.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
}

// In a network namespace of its own: starts the snooper, which trusts
// 127.0.0.1 as a resolv.conf names it, then, until an answer comes through,
// sends an answer nobody asked for, a query from 127.0.0.1:40000 to
// 127.0.0.1:53 and its answer, and checks that only the asked-for one comes
// through. Loopback leaves the checksums to a device that never sums them. The exit status tells the parent which step
// failed.
int snoopInNamespace() {
  if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return 10;
  auto answers = BoundedQueue<dnsAnswer>::create(256);
  if (!answers) return 11;
  char resolvConf[] = "/tmp/korvelin-snoop-resolv.XXXXXX";
  Fd file(::mkstemp(resolvConf));
  const char kServer[] = "nameserver 127.0.0.1\n";
  if (!file || ::write(file.get(), kServer, sizeof kServer - 1) != sizeof kServer - 1) return 16;
  std::thread([&queue = **answers, path = std::string(resolvConf)] {
    std::fprintf(stderr, "dnsSnoop: %s\n", dnsSnoop(queue, {path}).message.c_str());
    ::_exit(12);
  }).detach();
  Fd server = boundTo(53), client = boundTo(40000);
  if (!server || !client) return 13;
  Bytes forged = Dns().id(0x4321).question("forged.example").a({198, 51, 100, 66}).bytes();
  Bytes reply = Dns().question("Snoop.Example").a({198, 51, 100, 7}).a({10, 0, 0, 1}).a({203, 0, 113, 9}).bytes();
  // The reader thread opens its socket on its own time: send until it hears one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    sendTo(server, 40000, forged);
    sendTo(client, 53, Dns(0x0100).question("snoop.example").bytes());
    sendTo(server, 40000, reply);
    auto got = popWithin(**answers, 100);
    if (!got) continue;
    bool right = got->name == "snoop.example" &&
                 got->ips == std::vector<std::string>{"198.51.100.7", "203.0.113.9"};
    ::unlink(resolvConf);
    return right ? 0 : 14;
  }
  ::unlink(resolvConf);
  return 15;
}

}  // namespace

TEST(DnsSnoop, HearsAnAnswerInItsNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a packet socket";
  EXPECT_EQ(runInChild(snoopInNamespace), 0);
}

namespace {

DnsServer v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return {mappedIPv4(bytes), false};
}

DnsServer v6(std::string_view text) { return {*parseIpv6(text), true}; }

}  // namespace

TEST(ResolvConfServers, TakesTheNameserverLines) {
  struct Case {
    const char* fault;
    std::string text;
    std::vector<DnsServer> want;
  };
  const Case cases[] = {
      {.fault = "servers of both families lost or reordered",
       .text = "nameserver 192.0.2.53\nnameserver 2001:db8::53\noptions edns0\n",
       .want = {v4(192, 0, 2, 53), v6("2001:db8::53")}},
      {.fault = "the stub of systemd-resolved lost",
       .text = "# This is /run/systemd/resolve/stub-resolv.conf\nnameserver 127.0.0.53\n"
               "options edns0 trust-ad\nsearch .\n",
       .want = {v4(127, 0, 0, 53)}},
      {.fault = "tabs, spaces, a comment after the address or no final newline misread",
       .text = "  nameserver\t198.51.100.1 # the router\nnameserver 198.51.100.2",
       .want = {v4(198, 51, 100, 1), v4(198, 51, 100, 2)}},
      {.fault = "a zone kept the address out", .text = "nameserver fe80::1%eth0\n",
       .want = {v6("fe80::1")}},
      {.fault = "IPv4-mapped text taken for an IPv6 server",
       .text = "nameserver ::ffff:192.0.2.7\n", .want = {v4(192, 0, 2, 7)}},
      {.fault = "commented lines, other keywords or words that are no address taken",
       .text = "#nameserver 192.0.2.1\n; nameserver 192.0.2.2\nsearch 192.0.2.3\n"
               "nameserver resolver.example\nnameserver 192.0.2.300\nnameserver\n"
               "nameservers 192.0.2.4\n",
       .want = {}},
      {.fault = "carriage returns kept the address out", .text = "nameserver 192.0.2.9\r\n",
       .want = {v4(192, 0, 2, 9)}},
  };
  for (const Case& c : cases) EXPECT_EQ(resolvConfServers(c.text), c.want) << c.fault;
}

// The files are looked at every 100 ms at most, read again when they
// change, and a missing one names nothing until it appears.
TEST(ResolverFiles, FollowsTheFilesTenTimesASecond) {
  TempDir dir;
  const std::string host = dir.write("resolv.conf", "nameserver 192.0.2.53\n");
  const std::string resolved = dir.file("resolved.conf");
  ResolverFiles files({host, resolved, host});
  using namespace std::chrono_literals;
  const Clock::time_point start{1h};
  EXPECT_TRUE(files.refresh(start));
  EXPECT_EQ(files.servers(), std::vector<DnsServer>{v4(192, 0, 2, 53)}) << "named twice, kept twice";
  dir.write("resolved.conf", "nameserver 198.51.100.9\nnameserver 192.0.2.53\n");
  EXPECT_FALSE(files.refresh(start + 99ms)) << "looked again within 100 ms";
  EXPECT_TRUE(files.refresh(start + 100ms)) << "a file that appeared went unseen";
  EXPECT_EQ(files.servers(), (std::vector<DnsServer>{v4(192, 0, 2, 53), v4(198, 51, 100, 9)}));
  EXPECT_FALSE(files.refresh(start + 2s)) << "unchanged files count as a change";
  dir.write("resolv.conf", "nameserver 203.0.113.53\nnameserver 203.0.113.54\n");
  EXPECT_TRUE(files.refresh(start + 3s)) << "a rewritten file went unseen";
  EXPECT_EQ(files.servers(), (std::vector<DnsServer>{v4(203, 0, 113, 53), v4(203, 0, 113, 54),
                                                     v4(198, 51, 100, 9), v4(192, 0, 2, 53)}));
  ASSERT_EQ(::unlink(resolved.c_str()), 0);
  EXPECT_TRUE(files.refresh(start + 4s)) << "a removed file still trusted";
  EXPECT_EQ(files.servers(), (std::vector<DnsServer>{v4(203, 0, 113, 53), v4(203, 0, 113, 54)}));
}
