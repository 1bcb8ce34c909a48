#include "watch/snoop/dns_answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "testing/dns_wire.h"

using dns_wire::Bytes;
using dns_wire::Dns;

namespace {

// The wire form of a dotted name, starting at offset 0.
Bytes wire(std::string_view dotted) {
  Dns m;
  m.name(dotted);
  return Bytes(m.bytes().begin() + 12, m.bytes().end());
}

// A response to "www.example.com" whose answer is a CNAME to "edge.cdn.net"
// and two A records owned by that alias.
Bytes cnameChain() {
  Dns m;
  m.question("www.example.com");
  size_t alias = m.size() + 12;  // where the CNAME's data begins
  m.record(5, 1, wire("edge.cdn.net"));
  return m.a({203, 0, 113, 1}, alias).a({203, 0, 113, 2}, alias).bytes();
}

// A name reached through `pointers` compression pointers, each pointing at
// the one before it; the first points at "x" at offset 0.
struct Chain {
  Bytes message;
  size_t start;
};
Chain pointerChain(int pointers) {
  Bytes b = wire("x");
  size_t previous = 0;
  for (int i = 0; i < pointers; ++i) {
    size_t here = b.size();
    b.push_back(static_cast<uint8_t>(0xC0 | previous >> 8));
    b.push_back(static_cast<uint8_t>(previous));
    previous = here;
  }
  return {b, previous};
}

// 63 + 1 + 63 + 1 + 63 + 1 + last bytes of text
std::string longName(size_t last) {
  std::string label(63, 'a');
  return label + "." + label + "." + label + "." + std::string(last, 'b');
}


}  // namespace

namespace {

// Appends a CNAME record owned by the name at offset `owner` that points to
// `target`; gives the offset of the target name.
size_t alias(Dns& m, size_t owner, std::string_view target, uint16_t cls = 1) {
  size_t at = m.size() + 12;  // after the owner pointer and the fixed fields
  m.record(5, cls, wire(target), owner);
  return at;
}

// A response to "www.example.com" whose CNAME chain has `steps` aliases,
// "a1.cdn.net" and so on, the last owning 203.0.113.1.
Bytes chainOfLength(size_t steps) {
  Dns m;
  m.question("www.example.com");
  size_t owner = 12;
  for (size_t i = 1; i <= steps; ++i) owner = alias(m, owner, "a" + std::to_string(i) + ".cdn.net");
  return m.a({203, 0, 113, 1}, owner).bytes();
}

}  // namespace

// Only the question's name and the names its CNAME chain leads to own
// addresses that count; whatever else a server puts in the message does not.
TEST(ParseDNSResponse, AddressesOnlyOfTheQuestionAndItsAliases) {
  struct Case {
    const char* fault;
    Bytes message;
    std::vector<std::string> ips;
  };
  auto response = [] {
    Dns m;
    m.question("www.example.com");
    return m;
  };
  Dns other = response();
  other.a({203, 0, 113, 7}).raw(wire("evil.example")).u16(1).u16(1).u16(0).u16(300).u16(4)
      .raw({198, 51, 100, 66}).counts(1, 2);
  Dns upper = response();
  upper.raw(wire("WWW.Example.COM")).u16(1).u16(1).u16(0).u16(300).u16(4).raw({203, 0, 113, 8})
      .counts(1, 1);
  // www.example.com is an alias of edge.example, whose address counts; the
  // alias other.example -> bad.net is off the chain, and so is bad.net's.
  Dns strangersAlias = response();
  size_t edge = alias(strangersAlias, 12, "edge.example");
  strangersAlias.raw(wire("other.example")).u16(5).u16(1).u16(0).u16(300).u16(9);
  size_t bad = strangersAlias.size();
  strangersAlias.raw(wire("bad.net")).counts(1, 2);
  strangersAlias.a({203, 0, 113, 3}, edge).a({198, 51, 100, 9}, bad);
  // The address first, the alias that leads to its owner after it.
  Dns reversed = response();
  size_t owner = reversed.size();
  reversed.raw(wire("edge.net")).u16(1).u16(1).u16(0).u16(300).u16(4).raw({203, 0, 113, 4})
      .counts(1, 1);
  reversed.record(5, 1, {0xC0, static_cast<uint8_t>(owner)}, 12);
  Dns loop = response();
  size_t b = alias(loop, 12, "b.cdn.net");
  alias(loop, b, "www.example.com");
  loop.a({203, 0, 113, 5}, b);
  Dns chaos = response();
  chaos.a({203, 0, 113, 6}, alias(chaos, 12, "ch.cdn.net", 3));
  // The alias's data length covers 4 bytes of its 9-byte target name.
  Dns overrun = response();
  overrun.raw(wire("cut.net")).u16(1).u16(1).u16(0).u16(300).u16(4).raw({203, 0, 113, 10})
      .counts(1, 1);
  overrun.pointer(12).u16(5).u16(1).u16(0).u16(300).u16(4).raw(wire("cut.net")).counts(1, 2);
  const Case cases[] = {
      {.fault = "an address of another name taken", .message = other.bytes(),
       .ips = {"203.0.113.7"}},
      {.fault = "the question's name in other letter case refused", .message = upper.bytes(),
       .ips = {"203.0.113.8"}},
      {.fault = "an alias of a name off the chain followed", .message = strangersAlias.bytes(),
       .ips = {"203.0.113.3"}},
      {.fault = "an alias after the address it leads to not followed", .message = reversed.bytes(),
       .ips = {"203.0.113.4"}},
      {.fault = "an alias loop never ends", .message = loop.bytes(), .ips = {"203.0.113.5"}},
      {.fault = "an alias of class CH followed", .message = chaos.bytes(), .ips = {}},
      {.fault = "an alias whose name runs past its data followed", .message = overrun.bytes(),
       .ips = {}},
      {.fault = "the longest chain allowed cut short", .message = chainOfLength(kMaxAliases),
       .ips = {"203.0.113.1"}},
      {.fault = "a chain past the limit followed", .message = chainOfLength(kMaxAliases + 1),
       .ips = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto got = parseDNSResponse(c.message);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "www.example.com");
    EXPECT_EQ(got->ips, c.ips);
  }
}

TEST(DnsName, ReadsLabelsAndPointers) {
  struct Case {
    const char* fault;
    Bytes message;
    size_t offset = 0;
    bool valid;
    std::string text = "";
    size_t end = 0;
  };
  auto seventeen = pointerChain(17);
  auto eighteen = pointerChain(18);
  Bytes behindPointer = wire("example.com");
  size_t www = behindPointer.size();
  behindPointer.insert(behindPointer.end(), {3, 'w', 'w', 'w', 0xC0, 0});
  // 0: pointer forwards to 6; 2: "b"; 6: "a" and a pointer backwards to 2.
  Bytes bothWays = {0xC0, 6, 1, 'b', 0, 0xFF, 1, 'a', 0xC0, 2};
  const Case cases[] = {
      {.fault = "plain labels misjoined", .message = wire("www.Example.COM"), .valid = true,
       .text = "www.example.com", .end = 17},
      {.fault = "root name not empty", .message = {0}, .valid = true, .end = 1},
      {.fault = "end taken after the pointer's target", .message = behindPointer,
       .offset = www, .valid = true, .text = "www.example.com", .end = www + 6},
      {.fault = "pointers only backwards", .message = bothWays, .valid = true, .text = "a.b",
       .end = 2},
      {.fault = "17 pointers refused", .message = seventeen.message, .offset = seventeen.start,
       .valid = true, .text = "x", .end = seventeen.start + 2},
      {.fault = "18 pointers accepted", .message = eighteen.message, .offset = eighteen.start,
       .valid = false},
      {.fault = "pointer loop never ends", .message = {0xC0, 0}, .valid = false},
      {.fault = "253-byte text refused", .message = wire(longName(61)), .valid = true,
       .text = longName(61), .end = 255},
      {.fault = "254-byte text accepted", .message = wire(longName(62)), .valid = false},
      {.fault = "label byte 64 taken as a length", .message = {0x40, 'a', 0}, .valid = false},
      {.fault = "label byte 191 taken as a length", .message = {1, 'a', 0xBF, 0},
       .valid = false},
      {.fault = "label running past the end", .message = {5, 'a', 'b'}, .valid = false},
      {.fault = "name without its zero byte", .message = {1, 'a'}, .valid = false},
      {.fault = "pointer without its second byte", .message = {1, 'a', 0xC0}, .valid = false},
      {.fault = "pointer outside the message", .message = {0xC0, 9, 0, 0}, .valid = false},
      {.fault = "offset outside the message", .message = {0}, .offset = 1, .valid = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    DnsNameResult got = dnsName(c.message, c.offset);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.end, c.end);
  }
}

TEST(ParseDNSResponse, TakesQuestionNameAndUsefulAddresses) {
  struct Case {
    const char* fault;
    Bytes message;
    bool usable;
    std::string name = "";
    std::vector<std::string> ips = {};
  };
  auto answer = [](uint16_t flags = 0x8180) {
    Dns m(flags);
    m.question("Example.COM");
    return m;
  };
  // The third record breaks off after its owner and type.
  Bytes twoOfThree =
      answer().a({192, 0, 2, 1}).a({198, 51, 100, 2}).counts(1, 3).raw({0xC0, 12, 0, 1}).bytes();
  // The second A record announces 4 bytes of data and carries 2.
  Bytes cutData = answer()
                      .a({8, 8, 8, 8})
                      .counts(1, 2)
                      .raw({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 9, 9})
                      .bytes();
  const Case cases[] = {
      {.fault = "upper case name or digits lost",
       .message = answer().a({93, 184, 216, 34}).bytes(), .usable = true,
       .name = "example.com", .ips = {"93.184.216.34"}},
      {.fault = "CNAME chain hides the alias's addresses", .message = cnameChain(),
       .usable = true, .name = "www.example.com", .ips = {"203.0.113.1", "203.0.113.2"}},
      {.fault = "two complete records of three dropped", .message = twoOfThree, .usable = true,
       .name = "example.com", .ips = {"192.0.2.1", "198.51.100.2"}},
      {.fault = "4-byte AAAA, 16-byte A or class CH read as an address",
       .message = answer()
                      .record(28, 1, {1, 1, 1, 1})
                      .record(1, 1, Bytes(16, 1))
                      .record(1, 3, {1, 1, 1, 1})
                      .record(28, 3, Bytes(16, 1))
                      .a({8, 8, 4, 4})
                      .bytes(),
       .usable = true, .name = "example.com", .ips = {"8.8.4.4"}},
      {.fault = "a record without data at the message's end read past it",
       .message = answer().a({8, 8, 4, 4}).record(16, 1, {}).bytes(), .usable = true,
       .name = "example.com", .ips = {"8.8.4.4"}},
      {.fault = "AAAA records not read in record order with the A records",
       .message = answer()
                      .record(28, 1, {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53})
                      .a({8, 8, 4, 4})
                      .record(28, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 9, 9, 9, 9})
                      .bytes(),
       .usable = true, .name = "example.com", .ips = {"2001:db8::53", "8.8.4.4", "9.9.9.9"}},
      {.fault = "useless IPv6 addresses kept",
       .message = answer()
                      .record(28, 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
                      .record(28, 1, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
                      .record(28, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
                      .record(28, 1, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
                      .record(28, 1, Bytes(16, 0))
                      .bytes(),
       .usable = true, .name = "example.com"},
      {.fault = "private, loopback or shared addresses kept",
       .message = answer()
                      .a({10, 1, 2, 3})
                      .a({192, 168, 1, 1})
                      .a({127, 0, 0, 1})
                      .a({100, 64, 0, 1})
                      .bytes(),
       .usable = true, .name = "example.com"},
      {.fault = "record data past the end read", .message = cutData, .usable = true,
       .name = "example.com", .ips = {"8.8.8.8"}},
      {.fault = "unexamined flags examined", .message = answer(0xFFF0).a({1, 1, 1, 1}).bytes(),
       .usable = true, .name = "example.com", .ips = {"1.1.1.1"}},
      {.fault = "root question refused", .message = Dns().question("").a({9, 9, 9, 9}).bytes(),
       .usable = true, .name = "", .ips = {"9.9.9.9"}},
      {.fault = "name error taken", .message = answer(0x8183).a({1, 1, 1, 1}).bytes(),
       .usable = false},
      {.fault = "query taken", .message = answer(0x0100).a({1, 1, 1, 1}).bytes(),
       .usable = false},
      {.fault = "two questions taken", .message = answer().a({1, 1, 1, 1}).counts(2, 1).bytes(),
       .usable = false},
      {.fault = "no answer records taken", .message = answer().bytes(), .usable = false},
      {.fault = "short header read", .message = Bytes(11, 0x80), .usable = false},
      {.fault = "question type and class cut off",
       .message = Dns().name("example.com").u16(1).counts(1, 1).bytes(), .usable = false},
      {.fault = "bad label byte in the question",
       .message = Dns().u8(0x40).u8(0).u16(1).u16(1).a({1, 1, 1, 1}).bytes(), .usable = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto got = parseDNSResponse(c.message);
    ASSERT_EQ(got.has_value(), c.usable);
    if (!got) continue;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->ips, c.ips);
  }
}

namespace {

// A UDP header from `sourcePort` to port 40000, `payload`, then `trailer`
// bytes of link-layer padding, after the IP header in `packet`.
void appendUdp(Bytes& packet, uint16_t sourcePort, const Bytes& payload, size_t trailer) {
  Bytes udp = {static_cast<uint8_t>(sourcePort >> 8), static_cast<uint8_t>(sourcePort),
               0x9C, 0x40, 0, 11, 0, 0};
  packet.insert(packet.end(), udp.begin(), udp.end());
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet.resize(packet.size() + trailer);
}

/// A packet and the UDP payload that udpPayload must find in it, if any.
struct PayloadCase {
  const char* fault;
  Bytes packet;
  std::optional<Bytes> want;
};

void expectPayloads(std::span<const PayloadCase> cases) {
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.fault);
    auto got = udpPayload(c.packet, 53);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(Bytes(got->begin(), got->end()), *c.want);
    }
  }
}

}  // namespace

TEST(UdpPayload, RepeatsTheKernelFilter) {
  struct Packet {
    uint8_t versionLength = 0x45;
    uint8_t protocol = 17;
    uint16_t fragment = 0x4000;  // don't fragment
    uint16_t sourcePort = 53;
    int totalOffset = 0;   // added to the true total length
    size_t trailer = 0;    // link-layer padding after the datagram
  };
  const Bytes payload = {0xAB, 0xCD, 0xEF};
  auto build = [&](const Packet& p) {
    size_t header = (p.versionLength & 0x0F) * 4u;
    Bytes b(header, 0);
    b[0] = p.versionLength;
    size_t total = header + 8 + payload.size() + p.totalOffset;
    b[2] = static_cast<uint8_t>(total >> 8);
    b[3] = static_cast<uint8_t>(total);
    b[6] = static_cast<uint8_t>(p.fragment >> 8);
    b[7] = static_cast<uint8_t>(p.fragment);
    b[9] = p.protocol;
    appendUdp(b, p.sourcePort, payload, p.trailer);
    return b;
  };
  const PayloadCase cases[] = {
      {.fault = "DNS datagram refused", .packet = build({}), .want = payload},
      {.fault = "link-layer padding taken into the payload", .packet = build({.trailer = 6}),
       .want = payload},
      {.fault = "header options not skipped", .packet = build({.versionLength = 0x46}),
       .want = payload},
      {.fault = "first fragment taken", .packet = build({.fragment = 0x2000}), .want = {}},
      {.fault = "first fragment without don't-fragment taken",
       .packet = build({.fragment = 0x6000}), .want = {}},
      {.fault = "payload not cut at its total length", .packet = build({.totalOffset = -2}),
       .want = Bytes{0xAB}},
      {.fault = "later fragment taken", .packet = build({.fragment = 0x00B9}), .want = {}},
      {.fault = "later fragment with more to come taken", .packet = build({.fragment = 0x2001}),
       .want = {}},
      {.fault = "total length beyond the bytes", .packet = build({.totalOffset = 1}), .want = {}},
      {.fault = "total length short of the UDP header", .packet = build({.totalOffset = -4}),
       .want = {}},
      {.fault = "header length below 20", .packet = build({.versionLength = 0x44}), .want = {}},
      {.fault = "IPv6 taken", .packet = build({.versionLength = 0x65}), .want = {}},
      {.fault = "TCP taken", .packet = build({.protocol = 6}), .want = {}},
      {.fault = "other source port taken", .packet = build({.sourcePort = 5353}), .want = {}},
      {.fault = "fewer bytes than an IPv4 header", .packet = Bytes(19, 0x45), .want = {}},
      {.fault = "empty payload refused", .packet = build({.totalOffset = -3}), .want = Bytes{}},
  };
  expectPayloads(cases);
}

TEST(UdpPayload, IPv6UdpRightAfterTheFixedHeader) {
  const Bytes payload = {0xAB, 0xCD, 0xEF};
  // The address at `at` made ::ffff:192.0.2.1.
  auto mapped = [](Bytes b, size_t at) {
    const uint8_t address[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    std::copy(address, address + 16, b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  auto build = [&](uint8_t next, uint16_t sourcePort, int lengthOffset, size_t trailer) {
    Bytes b(40, 0);
    b[0] = 0x60;
    size_t length = 8 + payload.size() + lengthOffset;
    b[4] = static_cast<uint8_t>(length >> 8);
    b[5] = static_cast<uint8_t>(length);
    b[6] = next;
    b[8] = 0x20;  // from 2001:db8::53 to 2001:db8::1
    b[9] = 0x01;
    b[10] = 0x0d;
    b[11] = 0xb8;
    b[23] = 0x53;
    std::copy(b.begin() + 8, b.begin() + 22, b.begin() + 24);
    b[39] = 1;
    appendUdp(b, sourcePort, payload, trailer);
    return b;
  };
  const PayloadCase cases[] = {
      {.fault = "IPv6 DNS datagram refused", .packet = build(17, 53, 0, 0), .want = payload},
      {.fault = "padding taken into the payload", .packet = build(17, 53, 0, 6), .want = payload},
      {.fault = "payload length beyond the bytes", .packet = build(17, 53, 1, 0), .want = {}},
      {.fault = "payload length short of the UDP header", .packet = build(17, 53, -4, 0), .want = {}},
      {.fault = "fragment header read as UDP", .packet = build(44, 53, 0, 0), .want = {}},
      {.fault = "TCP taken", .packet = build(6, 53, 0, 0), .want = {}},
      {.fault = "other source port taken", .packet = build(17, 5353, 0, 0), .want = {}},
      {.fault = "fewer bytes than the headers", .packet = Bytes(47, 0x60), .want = {}},
      {.fault = "an IPv4-mapped source taken", .packet = mapped(build(17, 53, 0, 0), 8),
       .want = {}},
      {.fault = "an IPv4-mapped destination taken", .packet = mapped(build(17, 53, 0, 0), 24),
       .want = {}},
  };
  expectPayloads(cases);
  auto datagram = parseUDP(build(17, 53, 0, 0));
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->from[15], 0x53);
  EXPECT_EQ(datagram->to[15], 1);
  EXPECT_EQ(datagram->toPort, 40000);
}

TEST(ParseDNSQuery, TakesOnlyStandardQueries) {
  struct Case {
    const char* fault;
    Bytes message;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {.fault = "query refused", .message = Dns(0x0100).id(0xBEEF).question("A.Example").bytes(),
       .want = "a.example"},
      {.fault = "response taken for a query", .message = Dns(0x8180).question("a.example").bytes(),
       .want = {}},
      {.fault = "other operation code taken", .message = Dns(0x2800).question("a.example").bytes(),
       .want = {}},
      {.fault = "two questions taken",
       .message = Dns(0x0100).question("a.example").question("b.example").counts(2, 0).bytes(),
       .want = {}},
      {.fault = "question without type and class taken",
       .message = Dns(0x0100).name("a.example").counts(1, 0).bytes(), .want = {}},
      {.fault = "short header taken", .message = Bytes(11, 0), .want = {}},
  };
  for (const Case& c : cases) {
    auto got = parseDNSQuery(c.message);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.fault;
    if (got) {
      EXPECT_EQ(got->name, *c.want) << c.fault;
      EXPECT_EQ(got->id, 0xBEEF) << c.fault;
    }
  }
}


TEST(UdpChecksumHolds, SumsThePseudoHeaderAndTheSegment) {
  const Bytes from4 = {198, 51, 100, 53}, to4 = {192, 0, 2, 10};
  Bytes from6(16, 0), to6(16, 0);
  from6[0] = to6[0] = 0x20;
  from6[1] = to6[1] = 0x01;
  from6[15] = 0x53;
  to6[15] = 0x10;
  const Bytes odd = {0xAB, 0xCD, 0xEF};
  auto v4 = [&](const Bytes& payload) {
    return dns_wire::udpPacket({.from = from4, .to = to4, .payload = payload});
  };
  auto v6 = dns_wire::udpPacket({.from = from6, .to = to6, .payload = odd});
  auto changed = [](Bytes p, size_t at, uint8_t x) {
    p[at] ^= x;
    return p;
  };
  auto padded = [](Bytes p) {
    p.insert(p.end(), {0x55, 0x66});
    return p;
  };
  auto unsummed6 = v6;
  unsummed6[46] = unsummed6[47] = 0;
  struct Case {
    const char* fault;
    Bytes packet;
    bool want;
  };
  const Case cases[] = {
      {.fault = "a right IPv4 sum over an odd length refused", .packet = v4(odd), .want = true},
      {.fault = "a right IPv6 sum refused", .packet = v6, .want = true},
      {.fault = "link-layer padding summed", .packet = padded(v4(odd)), .want = true},
      {.fault = "a changed payload byte unseen", .packet = changed(v4(odd), 29, 0x01),
       .want = false},
      {.fault = "a changed source address unseen", .packet = changed(v4(odd), 15, 0x01),
       .want = false},
      {.fault = "a changed IPv6 destination unseen", .packet = changed(v6, 39, 0x01),
       .want = false},
      {.fault = "a UDP length other than the IP length believed",
       .packet = changed(v4(odd), 25, 0x01), .want = false},
      {.fault = "a zero IPv6 sum believed", .packet = unsummed6, .want = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto datagram = parseUDP(c.packet);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(udpChecksumHolds(*datagram), c.want);
  }
  Bytes zero = v4(odd);
  zero[26] = zero[27] = 0;
  EXPECT_FALSE(udpChecksumHolds(*parseUDP(zero))) << "an IPv4 datagram without a sum believed";
}
