#include "tunnel/network.h"

#include <net/if.h>

#include "sys/file.h"
#include "sys/runner.h"
#include "sys/strings.h"
#include "tunnel/core.h"

namespace {

const std::string kBypassRoutes = "/run/korvelin-bypass-routes";
constexpr int kMaxRuleDeletions = 16;

Result<> fullTunnelRouting() {
  (void)run("sysctl", {"-q", "net.ipv4.conf.all.src_valid_mark=1"});
  if (auto r = run("ip", {"-4", "route", "add", "default", "dev", kInterface, "table", "51820"}); !r)
    return r;
  if (auto r = run("ip", {"-4", "rule", "add", "not", "fwmark", "51820", "table", "51820"}); !r)
    return r;
  return run("ip", {"-4", "rule", "add", "table", "main", "suppress_prefixlength", "0"});
}

// A partial tunnel routes each IPv4 allowed prefix in the main table; IPv6
// items are left out and a refused item costs only its own route.
void partialTunnelRouting(const profile& p) {
  for (auto& item : listItems(valueOf(p.peer, "allowedips"))) {
    if (item.find(':') != std::string::npos) continue;
    (void)run("ip", {"route", "replace", item, "dev", kInterface});
  }
}

void removeBypassRoutes() {
  auto content = readFile(kBypassRoutes);
  if (!content) return;
  for (auto line : splitAll(trimSpace(*content), '\n')) {
    auto f = fields(line);
    if (f.size() != 3) continue;
    (void)run("ip", {"-4", "route", "del", std::string(f[0]), "via", std::string(f[1]), "dev",
                     std::string(f[2])});
  }
  (void)removeFile(kBypassRoutes);
}

// Repeated bring-ups may have left several copies of a rule; one goes per run.
void deleteRule(const std::vector<std::string>& selector) {
  std::vector<std::string> args{"-4", "rule", "del"};
  args.insert(args.end(), selector.begin(), selector.end());
  for (int i = 0; i < kMaxRuleDeletions; ++i)
    if (!run("ip", args)) break;
}

}  // namespace

Result<> programNetwork(const profile& p) {
  std::string mtu = p.mtu.empty() ? "1280" : p.mtu;
  if (auto r = run("ip", {"address", "add", p.address, "dev", kInterface}); !r) return r;
  if (auto r = run("ip", {"link", "set", "mtu", mtu, "up", "dev", kInterface}); !r) return r;
  if (!isFull(p)) {
    partialTunnelRouting(p);
    return {};
  }
  return fullTunnelRouting();
}

void removeNetwork() {
  removeBypassRoutes();
  deleteRule({"not", "fwmark", "51820", "table", "51820"});
  deleteRule({"table", "main", "suppress_prefixlength", "0"});
  (void)run("ip", {"-4", "route", "flush", "table", "51820"});
  // The core takes its interface along when it ends, so after a stop there is
  // mostly nothing left to delete; a run that can only fail is left out.
  if (::if_nametoindex(kInterface.c_str()) != 0)
    (void)run("ip", {"link", "del", "dev", kInterface});
}
