#include "tunnel/guard.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "testing/fakes.h"
#include "testing/test_support.h"

namespace {

// Tabs and line feed pin the whole rule: without the line feed, "tcp dport { 53, 853 } reject"
// would also match the rule ending in "with tcp reset".
bool has(const std::string& text, const std::string& line) {
  return text.find("\t\t" + line + "\n") != std::string::npos;
}

const LocalServer kLanServer{.address = "192.168.1.1", .link = "eth0"};

TEST(Guard, RefusesWhatTheTunnelTakesAndDnsBesideIt) {
  struct Case {
    const char* name;
    GuardPlan plan;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"no servers: DNS is left to the egress rules, IPv6 is refused all the same",
       {},
       {"meta nfproto ipv4 reject", "meta nfproto ipv4 meta l4proto tcp reject with tcp reset",
        "meta nfproto ipv6 reject", "meta nfproto ipv6 meta l4proto tcp reject with tcp reset"},
       {"udp dport { 53, 853 } reject"}},
      {"a server beyond the local network is no exception on any port",
       {.dnsNamed = true, .localServers = {}, .tunnelAddresses = {}},
       {"udp dport { 53, 853 } reject", "tcp dport { 53, 853 } reject with tcp reset"},
       {"ip daddr { 203.0.113.53 } accept"}},
      {"a local server passes on its link and port 53 only",
       {.dnsNamed = true, .localServers = {kLanServer}, .tunnelAddresses = {}},
       {"oifname \"eth0\" ip daddr 192.168.1.1 udp dport 53 accept",
        "oifname \"eth0\" ip daddr 192.168.1.1 tcp dport 53 accept",
        "udp dport { 53, 853 } reject"},
       {}},
      {"a link name cannot end the rule it stands in",
       {.dnsNamed = true,
        .localServers = {{.address = "fe80::1", .link = "e\" accept\n"}},
        .tunnelAddresses = {}},
       {"oifname \"e\\\" accept\\n\" ip6 daddr fe80::1 udp dport 53 accept"},
       {}},
      {"multicast beside the tunnel is link-scope and the discovery groups only",
       {},
       {"ip6 daddr & ff0f:: == ff02:: accept", "ip6 daddr { fc00::/7, fe80::/10, ff05::c } accept"},
       {"ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept"}},
      {"nothing answers for the tunnel's addresses on another link",
       {.dnsNamed = false, .localServers = {}, .tunnelAddresses = {"10.66.0.2", "2001:db8::2"}},
       {"iifname != { \"lo\", \"korvelin\" } ip daddr 10.66.0.2 drop",
        "iifname != { \"lo\", \"korvelin\" } ip6 daddr 2001:db8::2 drop",
        "arp operation request arp daddr ip 10.66.0.2 drop"},
       {}},
  };
  for (const auto& c : cases) {
    std::string text = guardRuleset(c.plan);
    for (const auto& line : c.present) EXPECT_TRUE(has(text, line)) << c.name << ": " << line;
    for (const auto& line : c.absent) EXPECT_FALSE(has(text, line)) << c.name << ": " << line;
  }
  EXPECT_EQ(guardRuleset({}).find("table arp"), std::string::npos)
      << "an arp table without a tunnel address holds nothing";
  EXPECT_NE(guardRuleset({}).find("224.0.0.0/24, 239.255.255.250, 255.255.255.255 }"),
            std::string::npos);
}

// The exceptions come before every refusal: the split's and the core's
// marked packets, then the local servers, then DNS, then the local network.
TEST(Guard, ExceptionsComeFirst) {
  std::string text =
      guardRuleset({.dnsNamed = true, .localServers = {kLanServer}, .tunnelAddresses = {}});
  auto at = [&](const std::string& line) { return text.find("\t\t" + line + "\n"); };
  EXPECT_LT(at("meta mark 0x0000ca6c accept"), at("oifname \"eth0\" ip daddr 192.168.1.1 udp dport 53 accept"));
  EXPECT_LT(at("oifname \"eth0\" ip daddr 192.168.1.1 tcp dport 53 accept"), at("udp dport { 53, 853 } reject"));
  EXPECT_LT(at("udp dport { 53, 853 } reject"), at("ip6 daddr { fc00::/7, fe80::/10, ff05::c } accept"));
  EXPECT_LT(at("ip6 daddr & ff0f:: == ff02:: accept"), at("meta nfproto ipv4 reject"));
  EXPECT_TRUE(has(text, "oifname { \"lo\", \"korvelin\" } accept"));
  EXPECT_TRUE(has(text, "oifname \"korvelin\" accept"));
}

TEST(Guard, ServerIsLocalOnlyWithoutGateway) {
  struct Case {
    const char* name;
    const char* route;
    std::optional<std::string> want;
  } cases[] = {
      {"on a connected network", "192.168.1.1 dev eth0 src 192.168.1.5 uid 0 \\    cache", "eth0"},
      {"IPv6 on a connected network",
       "fd00::53 from :: dev wlan0 proto kernel src fd00::5 metric 256 pref medium", "wlan0"},
      {"through a gateway (a route a DHCP server pushed)",
       "203.0.113.53 via 198.51.100.2 dev eth0 src 198.51.100.1 uid 0 \\    cache", std::nullopt},
      {"the host's own address", "local 192.168.1.5 dev lo table local src 192.168.1.5", std::nullopt},
      {"a broadcast address", "broadcast 192.168.1.255 dev eth0 table local src 192.168.1.5",
       std::nullopt},
      {"through the tunnel's link", "10.66.0.1 dev korvelin src 10.66.0.2 uid 0", std::nullopt},
      {"no route (ip printed nothing)", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(directLink(c.route), c.want) << c.name;
}

TunnelSettings fullTunnel(std::vector<std::string> servers) {
  return {.full = true,
          .allIPv6 = true,
          .address = "10.66.0.2/32",
          .address6 = "fd66::2/128",
          .mtu = "1420",
          .allowed = {"0.0.0.0/0", "::/0"},
          .servers = std::move(servers),
          .domains = {"corp.example"}};
}

TEST(Guard, PlanComesFromTheTunnel) {
  struct Case {
    const char* fault;
    TunnelSettings tunnel;
    bool dnsNamed;
    std::vector<std::string> addresses;
  } cases[] = {
      {"a profile without servers has the host's own DNS refused", fullTunnel({}), false,
       {"10.66.0.2", "fd66::2"}},
      {"a profile's servers named, and another resolver on the local network passes",
       fullTunnel({"203.0.113.53"}), true, {"10.66.0.2", "fd66::2"}},
      {"the tunnel's address keeps its prefix, or comes twice",
       [] {
         TunnelSettings t = fullTunnel({"10.0.0.1"});
         t.address6 = " 10.66.0.2/32";
         return t;
       }(),
       true, {"10.66.0.2"}},
  };
  for (const auto& c : cases) {
    GuardPlan plan = guardPlan(c.tunnel, {kLanServer});
    EXPECT_EQ(plan.dnsNamed, c.dnsNamed) << c.fault;
    EXPECT_EQ(plan.tunnelAddresses, c.addresses) << c.fault;
  }
}

TEST(Guard, LocalServersAreLookedUpOnTheirLink) {
  FakeTunnelSystem host;
  host.printed = {
      {"ip -4 -o route get 192.168.1.1", "192.168.1.1 dev eth0 src 192.168.1.5 uid 0"},
      {"ip -4 -o route get 203.0.113.53", "203.0.113.53 via 192.168.1.254 dev eth0 uid 0"},
      {"ip -6 -o route get fe80::53 oif wlan0", "fe80::53 from :: dev wlan0 proto kernel"},
      {"ip -6 -o route get fd00::53", "fd00::53 from :: dev wlan0 proto kernel metric 256"},
  };
  auto found = localServers(
      host, fullTunnel({"203.0.113.53", "192.168.1.1", "fe80::53%wlan0", "fd00:0::53"}));
  ASSERT_EQ(found.size(), 3u) << "a server through a gateway is no local server";
  EXPECT_EQ(found[0].address + " " + found[0].link, "192.168.1.1 eth0");
  EXPECT_EQ(found[1].address + " " + found[1].link, "fe80::53 wlan0")
      << "a scoped server is looked up on its zone's link";
  EXPECT_EQ(found[2].address + " " + found[2].link, "fd00::53 wlan0")
      << "a server is looked up in standard form";
  EXPECT_TRUE(host.calls.empty()) << "a look changes nothing";
}

constexpr char kCreate[] = "create table inet korvelin_guard\ncreate table arp korvelin_guard\n";
constexpr char kReplace[] =
    "table inet korvelin_guard {}\ndelete table inet korvelin_guard\n"
    "table arp korvelin_guard {}\ndelete table arp korvelin_guard\n";

// The guard's text for the tunnel, as the tables below load it.
std::string guardText(const TunnelSettings& tunnel) {
  return guardRuleset(guardPlan(tunnel, {kLanServer}));
}

TEST(Guard, RaiseLoadsItsTextInOneLoad) {
  const TunnelSettings full = fullTunnel({"192.168.1.1", "203.0.113.53"});
  const std::string text = guardText(full);
  struct Case {
    const char* fault;
    std::set<std::string> tables;
    bool unknown;
    std::map<std::string, std::string> failing;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"a first guard that deletes what is not there waits out the kernel's grace period", {},
       false, {}, {"nft " + std::string(kCreate) + text}, ""},
      {"a guard that stands and is deleted first leaves a moment without one",
       {"inet korvelin_guard"}, false, {}, {"nft " + std::string(kReplace) + text}, ""},
      {"a kernel that cannot say whether a guard stands costs a create that may fail",
       {}, true, {}, {"nft " + std::string(kReplace) + text}, ""},
      {"a guard that came meanwhile fails the create and is never replaced", {}, false,
       {{"nft create", "nft: Error: Could not process rule: File exists"}},
       {"nft " + std::string(kCreate) + text, "nft " + std::string(kReplace) + text}, ""},
      {"a guard that does not load lets the bring-up go on unguarded", {"inet korvelin_guard"},
       false, {{"nft", "nft: Error: syntax error"}}, {"nft " + std::string(kReplace) + text},
       "защита от утечек не установлена: nft: Error: syntax error"},
  };
  for (const auto& c : cases) {
    FakeTunnelSystem host;
    host.printed = {{"ip -4 -o route get 192.168.1.1", "192.168.1.1 dev eth0 src 192.168.1.5"}};
    host.tables = c.tables;
    host.unknown = c.unknown;
    host.failing = c.failing;
    auto raised = raiseGuard(host, full);
    EXPECT_EQ(raised ? "" : raised.error().message, c.error) << c.fault;
    EXPECT_EQ(host.calls, c.want) << c.fault;
  }
  EXPECT_TRUE(has(text, "oifname \"eth0\" ip daddr 192.168.1.1 udp dport 53 accept"));

  FakeTunnelSystem host;
  TunnelSettings partial = full;
  partial.full = false;
  EXPECT_TRUE(raiseGuard(host, partial));
  EXPECT_TRUE(host.calls.empty()) << "a partial tunnel gets no guard";
}

// Must run in a child, because unshare moves the caller itself. The codes 10, 11 and 12 tell which
// step failed.
int loadInNamespace(const std::string& script) {
  if (::unshare(CLONE_NEWNET) != 0) return 10;
  FILE* nft = ::popen("nft -f - 2>&1", "w");
  if (nft == nullptr) return 11;
  std::fputs(script.c_str(), nft);
  return ::pclose(nft) == 0 ? 0 : 12;
}

TEST(Guard, NftLoadsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nft";
  GuardPlan full{.dnsNamed = true,
                 .localServers = {kLanServer, {.address = "fe80::1", .link = "wlan0"}},
                 .tunnelAddresses = {"10.66.0.2", "2001:db8:66::2"}};
  for (const GuardPlan& plan : {GuardPlan{}, full})
    EXPECT_EQ(runInChild([&] { return loadInNamespace(guardRuleset(plan)); }), 0)
        << guardRuleset(plan);
}

}  // namespace
