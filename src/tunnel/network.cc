#include "tunnel/network.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>

#include "sys/address.h"
#include "sys/names.h"
#include "sys/strings.h"
#include "tunnel/core.h"

namespace {

constexpr int kMaxRuleDeletions = 16;

// The metric of the refusing default in table 51820: behind the link's
// default of either family (IPv4 0, IPv6 1024), so it answers only once the
// link's routes are gone.
constexpr char kRefuseMetric[] = "4096";

// The kernel deletes the link's routes when the core ends (a crash, the OOM
// killer), while the rules stay: without this route a lookup in table 51820
// would find nothing and fall through to the main table, and the host's
// traffic would leave in clear. Unreachable is a final answer, so connections
// fail at once until the teardown flushes the table. A full tunnel needs no
// such route for a family its link carries: there the lookup falls through
// to the main table, the split still marks what it excludes, and the guard
// refuses the rest. The route would refuse excluded traffic too, since the
// split sees a connection only after its first lookup.
Result<> refuseBehindLink(TunnelSystem& host, const std::string& family) {
  return host.run("ip", {family, "route", "add", "unreachable", "default", "metric",
                         kRefuseMetric, "table", kTableText});
}

// The setting is written directly, a tool run less; only where that fails
// does sysctl run, so that its complaint reaches standard error as before.
void enableSrcValidMark(TunnelSystem& host) {
  if (host.writeFile("/proc/sys/net/ipv4/conf/all/src_valid_mark", "1\n", 0644)) return;
  (void)host.run("sysctl", {"-q", "net.ipv4.conf.all.src_valid_mark=1"});
}

Result<> fullTunnelRouting(TunnelSystem& host) {
  enableSrcValidMark(host);
  if (auto r = host.run("ip", {"-4", "route", "add", "default", "dev", kInterface, "table",
                               kTableText});
      !r)
    return r;
  if (auto r = host.run("ip", {"-4", "rule", "add", "not", "fwmark", kTableText, "table",
                               kTableText});
      !r)
    return r;
  return host.run("ip", {"-4", "rule", "add", "table", "main", "suppress_prefixlength", "0"});
}

// IPv6 is optional on a host: where it is switched off (or the kernel has
// none), the IPv6 steps complain through the tool and fail nothing.
bool ipv6Disabled(TunnelSystem& host) {
  auto flag = host.readFile("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  return !flag || trimSpace(*flag) != "0";
}

// The profile's IPv6 address, when it has one; true once the link carries it.
// An address that was the first item went on with the IPv4 one already.
bool assignIPv6(TunnelSystem& host, const TunnelSettings& tunnel) {
  if (tunnel.address6.empty()) return false;
  if (tunnel.address6 == tunnel.address) return true;
  return host.run("ip", {"-6", "address", "add", tunnel.address6, "dev", kInterface}).has_value();
}

// All IPv6 of a tunnel that takes "::/0", full or partial: table 51820 and
// its two rules, as for IPv4. A route for "::/0" in the main table would not
// do: the host's own IPv6 default refuses it or outranks it.
// Without an address of its own on the link (`linkHasIPv6`) the kernel would
// send tunnelled IPv6 with the host's underlay address, which the peer drops
// after a wait: the link gets no route then, and the refusing default alone
// answers, so such connections fail at once and no IPv6 packet of the host
// leaves outside the tunnel either way. A partial tunnel has no guard, so
// its link's route gets the refusing default behind it.
Result<> allIPv6Routing(TunnelSystem& host, bool linkHasIPv6, bool guarded) {
  if (linkHasIPv6)
    if (auto r = host.run("ip", {"-6", "route", "add", "default", "dev", kInterface, "table",
                                 kTableText});
        !r)
      return r;
  if (!linkHasIPv6 || !guarded)
    if (auto r = refuseBehindLink(host, "-6"); !r) return r;
  if (auto r = host.run("ip", {"-6", "rule", "add", "not", "fwmark", kTableText, "table",
                               kTableText});
      !r)
    return r;
  return host.run("ip", {"-6", "rule", "add", "table", "main", "suppress_prefixlength", "0"});
}

// IPv6 is optional on a host: where it is switched off, its steps complain
// through the tool and fail nothing.
Result<> ipv6Routing(TunnelSystem& host, const TunnelSettings& tunnel, bool linkHasIPv6) {
  if (!tunnel.allIPv6) return {};
  if (auto r = allIPv6Routing(host, linkHasIPv6, tunnel.full); !r && !ipv6Disabled(host))
    return r;
  return {};
}

// A partial tunnel routes each allowed prefix in the main table; a refused
// item costs only its own route. IPv6 routes are added, never replaced, so
// that no route of the host's is overwritten and lost when the link goes.
// "::/0" goes through table 51820 instead, and a failure there fails the
// bring-up, as the host's IPv6 would otherwise leave directly.
Result<> partialTunnelRouting(TunnelSystem& host, const TunnelSettings& tunnel) {
  bool linkHasIPv6 = std::ranges::any_of(tunnel.allowed, isIPv6Text) && assignIPv6(host, tunnel);
  for (auto& item : tunnel.allowed) {
    if (item == "::/0") continue;
    if (isIPv6Text(item))
      (void)host.run("ip", {"-6", "route", "add", item, "dev", kInterface});
    else
      (void)host.run("ip", {"route", "replace", item, "dev", kInterface});
  }
  return ipv6Routing(host, tunnel, linkHasIPv6);
}

void removeBypassRoutes(TunnelSystem& host) {
  auto content = host.readFile(kBypassRoutes);
  if (!content) return;
  for (auto line : splitAll(trimSpace(*content), '\n')) {
    auto f = fields(line);
    if (f.size() != 3) continue;
    (void)host.runQuietly("ip", {"-4", "route", "del", std::string(f[0]), "via",
                                 std::string(f[1]), "dev", std::string(f[2])});
  }
  (void)host.removeFile(kBypassRoutes);
}

// The rules of the tunnel that a deletion could find: a table-51820 rule,
// or a main-table rule that suppresses the default. A rule that the look
// counts and the selector does not match ends the loop, as before.
int candidates(const std::vector<PolicyRule>& rules, bool mainTable) {
  int n = 0;
  for (const PolicyRule& rule : rules)
    if (mainTable ? rule.table == RT_TABLE_MAIN && rule.suppressPrefixLength == 0u
                  : rule.table == kTable)
      ++n;
  return n;
}

// Repeated bring-ups may have left several copies of a rule; one goes per
// run. Where the kernel listed its rules, no more runs than the copies it
// listed: the run that would find none is left out.
void deleteRule(TunnelSystem& host, const std::string& family,
                const std::vector<std::string>& selector, int copies) {
  std::vector<std::string> args{family, "rule", "del"};
  args.insert(args.end(), selector.begin(), selector.end());
  for (int i = 0; i < std::min(copies, kMaxRuleDeletions); ++i)
    if (!host.runQuietly("ip", args)) break;
}

void removeRouting(TunnelSystem& host, const std::string& family) {
  int af = family == "-4" ? AF_INET : AF_INET6;
  auto rules = host.policyRules(af);
  deleteRule(host, family, {"not", "fwmark", kTableText, "table", kTableText},
             rules ? candidates(*rules, false) : kMaxRuleDeletions);
  deleteRule(host, family, {"table", "main", "suppress_prefixlength", "0"},
             rules ? candidates(*rules, true) : kMaxRuleDeletions);
  if (host.tableHasRoutes(af, kTable) != false)
    (void)host.runQuietly("ip", {family, "route", "flush", "table", kTableText});
}

}  // namespace

Result<> programNetwork(TunnelSystem& host, const TunnelSettings& tunnel) {
  if (auto r = host.run("ip", {"address", "add", tunnel.address, "dev", kInterface}); !r) return r;
  if (auto r = host.run("ip", {"link", "set", "mtu", tunnel.mtu, "up", "dev", kInterface}); !r)
    return r;
  if (!tunnel.full) return partialTunnelRouting(host, tunnel);
  if (auto r = fullTunnelRouting(host); !r) return r;
  return ipv6Routing(host, tunnel, tunnel.allIPv6 && assignIPv6(host, tunnel));
}

void removeNetwork(TunnelSystem& host) {
  removeBypassRoutes(host);
  // Each deletion that finds nothing costs a tool run, and a clean host has
  // none of these: the kernel is asked first, and what it could not answer
  // is deleted as if it stood.
  for (const std::string family : {"-4", "-6"}) removeRouting(host, family);
  if (host.linkExists(kInterface) != false)
    (void)host.runQuietly("ip", {"link", "del", "dev", kInterface});
}
