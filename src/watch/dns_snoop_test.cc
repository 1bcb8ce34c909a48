#include "watch/dns_snoop.h"

#include <arpa/inet.h>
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

// An IPv4 UDP packet as the packet socket gives it.
Bytes datagram(Ipv4Bytes from, uint16_t fromPort, Ipv4Bytes to, uint16_t toPort,
               const Bytes& payload) {
  Bytes b(20, 0);
  b[0] = 0x45;
  size_t total = 28 + payload.size();
  b[2] = static_cast<uint8_t>(total >> 8);
  b[3] = static_cast<uint8_t>(total);
  b[9] = 17;
  std::copy(from.begin(), from.end(), b.begin() + 12);
  std::copy(to.begin(), to.end(), b.begin() + 16);
  Bytes udp = {static_cast<uint8_t>(fromPort >> 8), static_cast<uint8_t>(fromPort),
               static_cast<uint8_t>(toPort >> 8), static_cast<uint8_t>(toPort), 0, 0, 0, 0};
  b.insert(b.end(), udp.begin(), udp.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The host 192.0.2.10 asks 198.51.100.53 from port 40000 for a.example with
// ID 0x1234; then one packet arrives. Only the answer to that query teaches.
TEST(AnswerSnoop, BelievesOnlyTheAnswerToAQueryThatLeft) {
  const Ipv4Bytes host = {192, 0, 2, 10}, server = {198, 51, 100, 53},
                  stranger = {203, 0, 113, 66};
  const Bytes query = Dns(0x0100).id(0x1234).question("A.Example").bytes();
  auto reply = [](uint16_t id, std::string_view name) {
    return Dns().id(id).question(name).a({203, 0, 113, 9}).bytes();
  };
  using namespace std::chrono_literals;
  struct Case {
    const char* fault;
    bool queried = true;       // the query was seen
    bool queryLeaves = true;   // ... as a packet this host sent
    Bytes answer;
    Clock::duration after = 50ms;
    bool want;
  };
  const Case cases[] = {
      {.fault = "the real answer refused",
       .answer = datagram(server, 53, host, 40000, reply(0x1234, "a.example")), .want = true},
      {.fault = "answer in other letter case refused",
       .answer = datagram(server, 53, host, 40000, reply(0x1234, "a.EXAMPLE")), .want = true},
      {.fault = "unsolicited answer taken", .queried = false,
       .answer = datagram(server, 53, host, 40000, reply(0x1234, "a.example")), .want = false},
      {.fault = "answer to a query that came in taken", .queryLeaves = false,
       .answer = datagram(server, 53, host, 40000, reply(0x1234, "a.example")), .want = false},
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
      {.fault = "late answer taken",
       .answer = datagram(server, 53, host, 40000, reply(0x1234, "a.example")),
       .after = QueryTable::kLifetime, .want = false},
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
    if (c.queried) {
      EXPECT_FALSE(snoop.take(datagram(host, 40000, server, 53, query), c.queryLeaves, start));
    }
    auto got = snoop.take(c.answer, false, start + c.after);
    ASSERT_EQ(got.has_value(), c.want) << c.fault;
    if (got) {
      EXPECT_EQ(got->name, "a.example") << c.fault;
      EXPECT_EQ(got->ips, std::vector<std::string>{"203.0.113.9"}) << c.fault;
    }
  }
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
  EXPECT_FALSE(snoop.take(query, true, now));
  EXPECT_FALSE(snoop.take(query, false, now));
  EXPECT_TRUE(snoop.take(answer, true, now));
  EXPECT_FALSE(snoop.take(answer, false, now)) << "the second leg taught again";
}

namespace {

bool loopbackUp() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  // The flags are read first and IFF_UP added to them, because SIOCSIFFLAGS takes the whole flag
  // word, not a single change.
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

// In a network namespace of its own: starts the snooper, then, until an
// answer comes through, sends an answer nobody asked for, a query from
// 127.0.0.1:40000 to 127.0.0.1:53 and its answer, and checks that only the
// asked-for one comes through. The exit status tells the parent which step
// failed.
int snoopInNamespace() {
  if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return 10;
  auto answers = BoundedQueue<dnsAnswer>::create(256);
  if (!answers) return 11;
  std::thread([&queue = **answers] {
    std::fprintf(stderr, "dnsSnoop: %s\n", dnsSnoop(queue).message.c_str());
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
    return right ? 0 : 14;
  }
  return 15;
}

}  // namespace

// This runs in a child because unshare changes the namespace of its caller and the snooper's
// thread may call _exit; the test program itself keeps its namespace and goes on.
TEST(DnsSnoop, HearsAnAnswerInItsNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a packet socket";
  EXPECT_EQ(runInChild(snoopInNamespace), 0);
}
