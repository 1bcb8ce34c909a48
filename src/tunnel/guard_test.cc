/*
 * Checks the script that guardRuleset builds, first as text and then by loading it. The text tests
 * look for whole rule lines, by presence and by order, since the first matching rule of the chain
 * decides. The load test needs root and runs nft in a network namespace of its own, so the host's
 * tables stay untouched.
 */
#include "tunnel/guard.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "testing/test_support.h"

namespace {

// Tabs and line feed pin the whole rule: without the line feed, "tcp dport { 53, 853 } reject"
// would also match the rule ending in "with tcp reset".
bool has(const std::string& text, const std::string& line) {
  return text.find("\t\t" + line + "\n") != std::string::npos;
}

TEST(Guard, RefusesWhatTheTunnelTakesAndDnsBesideIt) {
  struct Case {
    const char* name;
    GuardPlan plan;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"IPv4 only, no servers: DNS is left to the egress rules",
       {.dnsServers = {}, .ipv6 = false},
       {"meta nfproto ipv4 reject", "meta nfproto ipv4 meta l4proto tcp reject with tcp reset"},
       {"meta nfproto ipv6 reject", "udp dport { 53, 853 } reject"}},
      {"servers of both families are let through, DNS elsewhere refused",
       {.dnsServers = {"203.0.113.53", "2001:DB8::53"}, .ipv6 = true},
       {"ip daddr { 203.0.113.53 } accept", "ip6 daddr { 2001:db8::53 } accept",
        "udp dport { 53, 853 } reject", "tcp dport { 53, 853 } reject with tcp reset",
        "meta nfproto ipv6 reject"},
       {}},
      {"a scoped server is let through without its zone",
       {.dnsServers = {"fe80::1%eth0"}, .ipv6 = false},
       {"ip6 daddr { fe80::1 } accept", "udp dport { 53, 853 } reject"},
       {}},
  };
  // The scoped case shows that a server's accept rule does not depend on `ipv6`, which only adds
  // the final IPv6 refusal.
  for (const auto& c : cases) {
    std::string text = guardRuleset(c.plan);
    for (const auto& line : c.present) EXPECT_TRUE(has(text, line)) << c.name << ": " << line;
    for (const auto& line : c.absent) EXPECT_FALSE(has(text, line)) << c.name << ": " << line;
  }
}

// The exceptions come before every refusal: the split's and the core's
// marked packets, then the profile's servers, then DNS, then the local network.
TEST(Guard, ExceptionsComeFirst) {
  std::string text = guardRuleset({.dnsServers = {"10.0.0.53"}, .ipv6 = true});
  // A line that is not found gives npos, the largest value, and so fails wherever it stands on the
  // left.
  auto at = [&](const std::string& line) { return text.find("\t\t" + line + "\n"); };
  EXPECT_LT(at("meta mark 0x0000ca6c accept"), at("ip daddr { 10.0.0.53 } accept"));
  EXPECT_LT(at("ip daddr { 10.0.0.53 } accept"), at("udp dport { 53, 853 } reject"));
  // A resolver on the local network that the profile does not name must meet the DNS refusal
  // before its range is accepted.
  EXPECT_LT(at("udp dport { 53, 853 } reject"), at("ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept"));
  EXPECT_LT(at("ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept"), at("meta nfproto ipv4 reject"));
  EXPECT_TRUE(has(text, "oifname { \"lo\", \"korvelin\" } accept"));
  EXPECT_TRUE(has(text, "oifname \"korvelin\" accept"));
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
  for (const GuardPlan& plan : {GuardPlan{}, GuardPlan{.dnsServers = {"10.0.0.1", "fd00::1", "fe80::1%lo"}, .ipv6 = true}})
    EXPECT_EQ(runInChild([&] { return loadInNamespace(guardRuleset(plan)); }), 0)
        << guardRuleset(plan);
}

}  // namespace
