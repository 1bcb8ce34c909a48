#include "tunnel/guard.h"

#include <algorithm>

#include "sys/address.h"
#include "sys/names.h"
#include "sys/nf_tables.h"
#include "sys/strings.h"
#include "tunnel/dns.h"

namespace {

// Where a packet may still go beside the tunnel: the local network's private
// and link-local ranges, link-scope multicast and the local discovery groups
// (mDNS and LLMNR lie in 224.0.0.0/24 and ff02::/16; SSDP also uses
// 239.255.255.250 and ff05::c), broadcast, and what keeps the link itself
// configured (DHCP, neighbour and router discovery). Every multicast group of
// a wider scope would carry the host's traffic past the tunnel.
constexpr char kLocalNetwork[] =
    "\t\tip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
    "224.0.0.0/24, 239.255.255.250, 255.255.255.255 } accept\n"
    "\t\tip6 daddr { fc00::/7, fe80::/10, ff05::c } accept\n"
    "\t\tip6 daddr & ff0f:: == ff02:: accept\n"
    "\t\tudp sport 68 udp dport 67 accept\n"
    "\t\tudp sport 546 udp dport 547 accept\n"
    "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
    "nd-neighbor-advert, nd-redirect } accept\n";

// Plain DNS and DNS over TLS or QUIC.
constexpr char kDnsPorts[] = "{ 53, 853 }";

std::string family(const std::string& address) { return isIPv6Text(address) ? "ip6" : "ip"; }

// A local server is asked on its own link and port only: a route pushed for
// its address through a gateway, or a program that binds its socket to
// another link, finds no way out beside the tunnel.
std::string localServerRules(const LocalServer& server) {
  std::string match = "\t\toifname " + nftQuoted(server.link) + " " + family(server.address) +
                      " daddr " + server.address;
  return match + " udp dport 53 accept\n" + match + " tcp dport 53 accept\n";
}

// Refused, not dropped: a resolver fails over, a connection fails at once
// instead of waiting out its timeout, and an application falls back from
// IPv6 to IPv4 without delay.
std::string refuse(const char* family) {
  std::string match = std::string("meta nfproto ") + family + " ";
  return "\t\t" + match + "meta l4proto tcp reject with tcp reset\n\t\t" + match + "reject\n";
}

// IPv6 beside the tunnel is refused whether or not the peer takes it: a
// profile without "::/0" asks for all traffic in the tunnel too, and the
// host's own IPv6 would otherwise carry every dual-stack connection past it.
std::string leaksChain(const GuardPlan& plan) {
  std::string text = std::string("\tchain leaks {\n\t\tmeta mark ") + kTableMark + " accept\n";
  for (const auto& server : plan.localServers) text += localServerRules(server);
  if (plan.dnsNamed)
    text += std::string("\t\tudp dport ") + kDnsPorts + " reject\n\t\ttcp dport " + kDnsPorts +
            " reject with tcp reset\n";
  return text + kLocalNetwork + refuse("ipv4") + refuse("ipv6") + "\t}\n";
}

std::string hookChain(const char* name, const char* passes) {
  return std::string("\tchain ") + name + " {\n\t\ttype filter hook " + name +
         " priority filter; policy accept;\n\t\toifname " + passes + " accept\n\t\tjump leaks\n\t}\n";
}

std::string tunnelLinks() { return std::string("{ \"lo\", \"") + kInterface + "\" }"; }

// The host would answer for the tunnel's addresses on any link (Linux owns
// an address for the whole host): a neighbour on the local network could
// learn that a tunnel runs and which address it has. Dropped before
// connection tracking, where a reply of the split's masqueraded connections
// still carries the outgoing link's address.
std::string inboundChain(const GuardPlan& plan) {
  std::string text =
      "\tchain inbound {\n\t\ttype filter hook prerouting priority raw; policy accept;\n";
  for (const auto& address : plan.tunnelAddresses)
    text += "\t\tiifname != " + tunnelLinks() + " " + family(address) + " daddr " + address +
            " drop\n";
  return text + "\t}\n";
}

// ARP has a family of its own: requests for the tunnel's IPv4 addresses get
// no answer on any link. (Neighbour solicitations are answered only on the
// link that holds the address.)
std::string arpTable(const GuardPlan& plan) {
  std::string rules;
  for (const auto& address : plan.tunnelAddresses)
    if (!isIPv6Text(address)) rules += "\t\tarp operation request arp daddr ip " + address + " drop\n";
  if (rules.empty()) return "";
  return std::string("table arp ") + kGuardTable +
         " {\n\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n" +
         rules + "\t}\n}\n";
}

// Declaring a table before deleting it makes the delete succeed whether or
// not it stood, so the old guard goes and the new one comes in the one
// transaction: no packet meets neither.
std::string replaceTables() {
  std::string text;
  for (const char* f : {"inet", "arp"}) {
    std::string table = std::string(f) + " " + kGuardTable;
    text += "table " + table + " {}\ndelete table " + table + "\n";
  }
  return text;
}

// True only when the kernel says that neither of the guard's tables exists.
bool noGuardStands(TunnelSystem& host) {
  return std::ranges::all_of(
      guardTables(), [&](const NftTable& table) { return host.tableExists(table) == false; });
}

// A `create` of each table the ruleset defines.
std::string createTables(const std::string& ruleset) {
  std::string text;
  for (const char* f : {"inet", "arp"}) {
    std::string table = std::string("table ") + f + " " + kGuardTable + " {";
    if (ruleset.starts_with(table) || ruleset.find("\n" + table) != std::string::npos)
      text += std::string("create table ") + f + " " + kGuardTable + "\n";
  }
  return text;
}

std::optional<std::string> bareAddress(std::string_view text) {
  auto address = serverAddress(text.substr(0, text.find('/')));
  if (!address || address->find('%') != std::string::npos) return std::nullopt;
  return address;
}

std::vector<std::string> tunnelAddresses(const TunnelSettings& tunnel) {
  std::vector<std::string> addresses;
  for (const std::string* item : {&tunnel.address, &tunnel.address6})
    if (auto address = bareAddress(trimSpace(*item)))
      if (std::ranges::find(addresses, *address) == addresses.end()) addresses.push_back(*address);
  return addresses;
}

// The route the host has for a server now; a scoped address asks on its zone's link.
std::optional<LocalServer> localServer(TunnelSystem& host, const std::string& server) {
  auto text = serverAddress(server);
  if (!text) return std::nullopt;
  size_t zone = text->find('%');
  LocalServer local{text->substr(0, zone), ""};
  std::vector<std::string> args{isIPv6Text(local.address) ? "-6" : "-4", "-o", "route", "get",
                                local.address};
  if (zone != std::string::npos) args.insert(args.end(), {"oif", text->substr(zone + 1)});
  auto link = directLink(host.output("ip", args));
  if (!link) return std::nullopt;
  local.link = std::move(*link);
  return local;
}

}  // namespace

std::string guardRuleset(const GuardPlan& plan) {
  return std::string("table inet ") + kGuardTable + " {\n" + leaksChain(plan) +
         hookChain("output", tunnelLinks().c_str()) +
         hookChain("forward", (std::string("\"") + kInterface + "\"").c_str()) +
         inboundChain(plan) + "}\n" + arpTable(plan);
}

std::optional<std::string> directLink(std::string_view route) {
  auto words = fields(route);
  // A unicast route starts with the address itself; other types name theirs first.
  if (words.empty() || !serverAddress(words[0])) return std::nullopt;
  std::optional<std::string> link;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "via") return std::nullopt;
    if (words[i] == "dev") link = std::string(words[i + 1]);
  }
  if (link == "lo" || link == kInterface) return std::nullopt;
  return link;
}

std::vector<LocalServer> localServers(TunnelSystem& host, const TunnelSettings& tunnel) {
  std::vector<LocalServer> servers;
  for (const auto& server : tunnel.servers)
    if (auto local = localServer(host, server)) servers.push_back(std::move(*local));
  return servers;
}

GuardPlan guardPlan(const TunnelSettings& tunnel, std::vector<LocalServer> local) {
  return {.dnsNamed = !tunnel.servers.empty(),
          .localServers = std::move(local),
          .tunnelAddresses = tunnelAddresses(tunnel)};
}

Result<> raiseGuard(TunnelSystem& host, const TunnelSettings& tunnel) {
  if (!tunnel.full) return {};
  std::string ruleset = guardRuleset(guardPlan(tunnel, localServers(host, tunnel)));
  // A transaction that deletes a table waits a grace period of the kernel
  // (some 25 ms) before it commits; where no guard stands its tables are
  // created instead. `create` fails the whole transaction on a table that
  // came meanwhile, and the replacement follows.
  if (noGuardStands(host) && host.nftScript(createTables(ruleset) + ruleset)) return {};
  auto loaded = host.nftScript(replaceTables() + ruleset);
  if (!loaded) return wrap("защита от утечек не установлена: ", loaded.error());
  return {};
}

std::vector<NftTable> guardTables() {
  return {{NftFamily::inet, kGuardTable}, {NftFamily::arp, kGuardTable}};
}

void lowerGuard(TunnelSystem& host) { host.deleteTables(guardTables()); }

bool guardStands(TunnelSystem& host) {
  return host.tableExists({NftFamily::inet, kGuardTable}) != false;
}
