#include "tunnel/network.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sys/names.h"
#include "testing/fakes.h"

namespace {

using Lines = std::vector<std::string>;

constexpr char kDisableIPv6[] = "/proc/sys/net/ipv6/conf/all/disable_ipv6";

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TunnelSettings tunnel(std::vector<std::string> allowed, std::string address6 = "") {
  return {.full = std::ranges::find(allowed, "0.0.0.0/0") != allowed.end(),
          .allIPv6 = std::ranges::find(allowed, "::/0") != allowed.end(),
          .address = "10.66.0.2/32",
          .address6 = std::move(address6),
          .mtu = "1420",
          .allowed = std::move(allowed),
          .servers = {},
          .domains = {}};
}

const Lines kLinkUp = {"run ip address add 10.66.0.2/32 dev korvelin",
                       "run ip link set mtu 1420 up dev korvelin"};
const Lines kFullIPv4 = {"write /proc/sys/net/ipv4/conf/all/src_valid_mark 0644",
                         "run ip -4 route add default dev korvelin table 51820",
                         "run ip -4 rule add not fwmark 51820 table 51820",
                         "run ip -4 rule add table main suppress_prefixlength 0"};
const Lines kIPv6Rules = {"run ip -6 rule add not fwmark 51820 table 51820",
                          "run ip -6 rule add table main suppress_prefixlength 0"};
const std::string kIPv6Address = "run ip -6 address add fd66::2/128 dev korvelin";
const std::string kIPv6Default = "run ip -6 route add default dev korvelin table 51820";
const std::string kIPv6Refusing =
    "run ip -6 route add unreachable default metric 4096 table 51820";

struct ProgramCase {
  const char* fault;
  TunnelSettings tunnel;
  std::map<std::string, std::string> failing;
  Lines want;
  const char* disableIPv6 = "0\n";  ///< nothing: the kernel has no IPv6
  bool ok = true;
};

TEST(ProgramNetwork, RunsTheToolsInOrder) {
  const ProgramCase cases[] = {
      {"a rule before the table-51820 default sends the first packets to an empty table",
       tunnel({"0.0.0.0/0"}), {}, kLinkUp + kFullIPv4},
      {"a full tunnel that leaves the IPv6 it takes in the main table lets it out beside it",
       tunnel({"0.0.0.0/0", "::/0"}, "fd66::2/128"), {},
       kLinkUp + kFullIPv4 + Lines{kIPv6Address, kIPv6Default} + kIPv6Rules},
      {"a full tunnel without an IPv6 address sends the host's underlay address into it",
       tunnel({"0.0.0.0/0", "::/0"}), {}, kLinkUp + kFullIPv4 + Lines{kIPv6Refusing} + kIPv6Rules},
      {"a full tunnel that does not take IPv6 touches none: the guard refuses it",
       tunnel({"0.0.0.0/0"}, "fd66::2/128"), {}, kLinkUp + kFullIPv4},
      {"a refused direct write leaves src_valid_mark off and the core's replies dropped",
       tunnel({"0.0.0.0/0"}),
       {{"write /proc/sys/net/ipv4/conf/all/src_valid_mark", "Permission denied"}},
       kLinkUp + Lines{kFullIPv4[0], "run sysctl -q net.ipv4.conf.all.src_valid_mark=1"} +
           Lines(kFullIPv4.begin() + 1, kFullIPv4.end())},
      {"a partial tunnel that replaces IPv6 routes loses the host's own with the link",
       tunnel({"10.0.0.0/8", "fd00::/8", "192.168.5.0/24"}, "fd66::2/128"), {},
       kLinkUp + Lines{kIPv6Address, "run ip route replace 10.0.0.0/8 dev korvelin",
                       "run ip -6 route add fd00::/8 dev korvelin",
                       "run ip route replace 192.168.5.0/24 dev korvelin"}},
      {"a partial tunnel's refused prefix costs only its own route",
       tunnel({"10.0.0.0/8", "192.168.5.0/24"}),
       {{"run ip route replace 10.0.0.0/8", "exit status 2"}},
       kLinkUp + Lines{"run ip route replace 10.0.0.0/8 dev korvelin",
                       "run ip route replace 192.168.5.0/24 dev korvelin"}},
      {"a partial tunnel taking \"::/0\" without the refusing default leaks IPv6 once the core "
       "is gone",
       tunnel({"10.0.0.0/8", "::/0"}, "fd66::2/128"), {},
       kLinkUp + Lines{kIPv6Address, "run ip route replace 10.0.0.0/8 dev korvelin", kIPv6Default,
                       kIPv6Refusing} +
           kIPv6Rules},
      {"a partial tunnel taking \"::/0\" without an IPv6 address gets no link route",
       tunnel({"10.0.0.0/8", "::/0"}), {},
       kLinkUp + Lines{"run ip route replace 10.0.0.0/8 dev korvelin", kIPv6Refusing} + kIPv6Rules},
      {"a host with IPv6 switched off fails no bring-up over its IPv6 steps",
       tunnel({"0.0.0.0/0", "::/0"}, "fd66::2/128"), {{"run ip -6", "exit status 2"}},
       kLinkUp + kFullIPv4 + Lines{kIPv6Address, kIPv6Refusing}, "1\n"},
      {"a kernel without IPv6 fails no bring-up over its IPv6 steps",
       tunnel({"0.0.0.0/0", "::/0"}, "fd66::2/128"), {{"run ip -6", "exit status 2"}},
       kLinkUp + kFullIPv4 + Lines{kIPv6Address, kIPv6Refusing}, nullptr},
      {"a failed IPv6 step on a host with IPv6 lets its IPv6 out beside the tunnel",
       tunnel({"0.0.0.0/0", "::/0"}, "fd66::2/128"), {{"run ip -6", "exit status 2"}},
       kLinkUp + kFullIPv4 + Lines{kIPv6Address, kIPv6Refusing}, "0\n", false},
  };
  for (const auto& c : cases) {
    FakeTunnelSystem host;
    host.failing = c.failing;
    if (c.disableIPv6) host.files[kDisableIPv6] = c.disableIPv6;
    auto done = programNetwork(host, c.tunnel);
    EXPECT_EQ(done.has_value(), c.ok) << c.fault;
    EXPECT_EQ(host.calls, c.want) << c.fault;
  }
}

// A step whose failure leaves the tunnel unsafe stops the bring-up with the
// tool's own error, and nothing after it runs.
TEST(ProgramNetwork, StopsAtAFailedStep) {
  const TunnelSettings full = tunnel({"0.0.0.0/0", "::/0"}, "fd66::2/128");
  const TunnelSettings partial = tunnel({"10.0.0.0/8", "::/0"}, "fd66::2/128");
  struct Case {
    const char* fault;
    const TunnelSettings& tunnel;
    std::string failing;
  } cases[] = {
      {"routes onto a link without its address", full, kLinkUp[0]},
      {"routes onto a link that is down", full, kLinkUp[1]},
      {"rules that point into an empty table 51820", full, kFullIPv4[1]},
      {"traffic marked for a tunnel whose rule is missing", full, kFullIPv4[2]},
      {"a rule that ignores the main table's own routes", full, kFullIPv4[3]},
      {"IPv6 rules that point into an empty table 51820", full, kIPv6Default},
      {"IPv6 traffic marked for a tunnel whose rule is missing", full, kIPv6Rules[0]},
      {"an IPv6 rule that ignores the main table's own routes", full, kIPv6Rules[1]},
      {"a partial tunnel's IPv6 left without its refusing default", partial, kIPv6Refusing},
  };
  for (const auto& c : cases) {
    FakeTunnelSystem host;
    host.files[kDisableIPv6] = "0\n";
    host.failing = {{c.failing, "exit status 2"}};
    auto done = programNetwork(host, c.tunnel);
    ASSERT_FALSE(done) << c.fault;
    EXPECT_EQ(done.error().message, "exit status 2") << c.fault;
    ASSERT_FALSE(host.calls.empty()) << c.fault;
    EXPECT_EQ(host.calls.back(), c.failing) << c.fault;
  }
}

PolicyRule fwmarkRule() {
  return {.table = 51820, .invert = true, .fwmark = 51820, .suppressPrefixLength = std::nullopt};
}
PolicyRule suppressRule() {
  return {.table = RT_TABLE_MAIN, .invert = false, .fwmark = std::nullopt,
          .suppressPrefixLength = 0};
}

const Lines kDeleteRules4 = {"quietly ip -4 rule del not fwmark 51820 table 51820",
                             "quietly ip -4 rule del table main suppress_prefixlength 0"};
const Lines kDeleteRules6 = {"quietly ip -6 rule del not fwmark 51820 table 51820",
                             "quietly ip -6 rule del table main suppress_prefixlength 0"};

TEST(RemoveNetwork, GoesOnAndLeavesOutWhatIsAbsent) {
  struct Case {
    const char* fault;
    void (*host)(FakeTunnelSystem& host);
    Lines want;
  } cases[] = {
      {"a clean host costs tool runs that each find nothing", [](FakeTunnelSystem&) {}, {}},
      {"a teardown that leaves one of the tunnel's objects standing",
       [](FakeTunnelSystem& h) {
         h.rules4 = {fwmarkRule(), suppressRule()};
         h.routesIn = {AF_INET};
         h.linkThere = true;
       },
       kDeleteRules4 + Lines{"quietly ip -4 route flush table 51820",
                             "quietly ip link del dev korvelin"}},
      {"copies of a rule that repeated bring-ups left stay behind",
       [](FakeTunnelSystem& h) { h.rules6 = {fwmarkRule(), fwmarkRule(), fwmarkRule()}; },
       Lines(3, kDeleteRules6[0])},
      {"a rule of another table counts as the tunnel's",
       [](FakeTunnelSystem& h) {
         h.rules4 = {{.table = 100, .invert = false, .fwmark = std::nullopt,
                      .suppressPrefixLength = 0}};
       },
       {}},
      {"a look without an answer leaves the tunnel's objects standing",
       [](FakeTunnelSystem& h) { h.unknown = true; },
       Lines(16, kDeleteRules4[0]) + Lines(16, kDeleteRules4[1]) +
           Lines{"quietly ip -4 route flush table 51820"} + Lines(16, kDeleteRules6[0]) +
           Lines(16, kDeleteRules6[1]) +
           Lines{"quietly ip -6 route flush table 51820", "quietly ip link del dev korvelin"}},
      {"a failure stops the teardown and leaves the rest standing",
       [](FakeTunnelSystem& h) {
         h.rules4 = h.rules6 = {fwmarkRule(), fwmarkRule(), suppressRule()};
         h.routesIn = {AF_INET, AF_INET6};
         h.linkThere = true;
         h.failing = {{"quietly", "exit status 2"}};
         h.files[kBypassRoutes] =
             "192.0.2.1 198.51.100.1 eth0\ngarbage\n203.0.113.7 198.51.100.1 eth0\n";
       },
       Lines{"quietly ip -4 route del 192.0.2.1 via 198.51.100.1 dev eth0",
             "quietly ip -4 route del 203.0.113.7 via 198.51.100.1 dev eth0",
             "remove /run/korvelin-bypass-routes"} +
           kDeleteRules4 + Lines{"quietly ip -4 route flush table 51820"} + kDeleteRules6 +
           Lines{"quietly ip -6 route flush table 51820", "quietly ip link del dev korvelin"}},
  };
  for (const auto& c : cases) {
    FakeTunnelSystem host;
    c.host(host);
    removeNetwork(host);
    EXPECT_EQ(host.calls, c.want) << c.fault;
  }
}

}  // namespace
