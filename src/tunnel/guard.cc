#include "tunnel/guard.h"

#include "sys/address.h"
#include "sys/names.h"
#include "sys/nf_tables.h"
#include "tunnel/dns.h"

namespace {

// Where a packet may still go beside the tunnel: the local network's private
// and link-local ranges, multicast and broadcast, and what keeps the link
// itself configured (DHCP, neighbour and router discovery).
constexpr char kLocalNetwork[] =
    "\t\tip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
    "224.0.0.0/4, 255.255.255.255 } accept\n"
    "\t\tip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept\n"
    "\t\tudp sport 68 udp dport 67 accept\n"
    "\t\tudp sport 546 udp dport 547 accept\n"
    "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
    "nd-neighbor-advert, nd-redirect } accept\n";

// Plain DNS and DNS over TLS or QUIC.
constexpr char kDnsPorts[] = "{ 53, 853 }";

std::string addressRule(const char* match, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "";
  std::string set;
  for (const auto& address : addresses) set += (set.empty() ? "" : ", ") + address;
  return std::string("\t\t") + match + " { " + set + " } accept\n";
}

// Refused, not dropped: a resolver fails over and a connection fails at once
// instead of waiting out its timeout.
std::string refuse(const char* family) {
  std::string match = std::string("meta nfproto ") + family + " ";
  return "\t\t" + match + "meta l4proto tcp reject with tcp reset\n\t\t" + match + "reject\n";
}

std::string leaksChain(const GuardPlan& plan) {
  std::vector<std::string> v4, v6;
  for (const auto& server : plan.dnsServers) {
    auto address = serverAddress(server);
    if (!address) continue;
    // nft matches the address alone; the zone only says which link.
    std::string bare = address->substr(0, address->find('%'));
    (isIPv6Text(bare) ? v6 : v4).push_back(bare);
  }
  std::string text = std::string("\tchain leaks {\n\t\tmeta mark ") + kTableMark + " accept\n" +
                     addressRule("ip daddr", v4) + addressRule("ip6 daddr", v6);
  if (!plan.dnsServers.empty())
    text += std::string("\t\tudp dport ") + kDnsPorts + " reject\n\t\ttcp dport " + kDnsPorts +
            " reject with tcp reset\n";
  text += kLocalNetwork + refuse("ipv4");
  if (plan.ipv6) text += refuse("ipv6");
  return text + "\t}\n";
}

std::string hookChain(const char* name, const char* passes) {
  return std::string("\tchain ") + name + " {\n\t\ttype filter hook " + name +
         " priority filter; policy accept;\n\t\toifname " + passes + " accept\n\t\tjump leaks\n\t}\n";
}

}  // namespace

std::string guardRuleset(const GuardPlan& plan) {
  const std::string tunnel = std::string("\"") + kInterface + "\"";
  return std::string("table inet ") + kGuardTable + " {\n" + leaksChain(plan) +
         hookChain("output", ("{ \"lo\", " + tunnel + " }").c_str()) +
         hookChain("forward", tunnel.c_str()) + "}\n";
}

Result<> raiseGuard(const profile& p) {
  if (!isFull(p)) return {};
  auto loaded = nftScript(guardRuleset({.dnsServers = dnsServers(p), .ipv6 = takesAllIPv6(p)}));
  if (!loaded) return wrap("защита от утечек не установлена: ", loaded.error());
  return {};
}

void lowerGuard() { deleteInetTable(kGuardTable); }
