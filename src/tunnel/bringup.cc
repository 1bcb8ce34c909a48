#include "tunnel/bringup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "split/exclusion_list.h"
#include "split/resolve.h"
#include "split/split_control.h"
#include "sys/file.h"
#include "sys/pidfd.h"
#include "sys/process.h"
#include "sys/runner.h"
#include "sys/secret.h"
#include "tunnel/core.h"
#include "tunnel/dns.h"
#include "tunnel/profile.h"
#include "tunnel/teardown.h"
#include "tunnel/uapi.h"

namespace {

constexpr std::chrono::seconds kListResolveLimit{3};

/// The exclusion list in hand for the bring-up: its rules and its domains' addresses.
struct LoadedList {
  std::string path;
  splitRules rules;
  std::vector<std::string> resolved;
};

std::optional<LoadedList> loadList(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto rules = loadSplit(path);
  if (!rules) {
    std::string line = "KORVELIN split: " + rules.error().message + "\n";
    std::fputs(line.c_str(), stderr);
    return std::nullopt;
  }
  LoadedList list{path, std::move(*rules), {}};
  if (!list.rules.domains.empty())
    list.resolved = resolveAll(Clock::now() + kListResolveLimit, list.rules.domains);
  return list;
}

// The core outlives this action; later actions find it through the PID file.
Result<> startCore(const std::string& corePath) {
  auto core = Child::spawn({corePath, kInterface}, {});
  if (!core) return std::unexpected(core.error());
  auto written = writeFile(kCorePidFile, std::to_string(core->pid()) + "\n", 0600);
  if (!written) {
    core->kill();
    core->release();
    return wrap("не удалось записать pid ядра: ", written.error());
  }
  awaitCmdline(core->pid());
  core->release();
  return {};
}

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

// Everything after the core has started: on failure the caller tears down.
Result<> programNetwork(const profile& p) {
  if (auto r = configure(p); !r) return r;
  std::string mtu = p.mtu.empty() ? "1280" : p.mtu;
  if (auto r = run("ip", {"address", "add", p.address, "dev", kInterface}); !r) return r;
  if (auto r = run("ip", {"link", "set", "mtu", mtu, "up", "dev", kInterface}); !r) return r;
  if (!isFull(p)) {
    partialTunnelRouting(p);
    return {};
  }
  return fullTunnelRouting();
}

}  // namespace

Result<> up(const std::string& profilePath, const std::string& corePath,
            const std::string& listPath) {
  if (::geteuid() != 0) return fail("нужны права администратора");
  auto p = parseConfig(profilePath);
  if (!p) return std::unexpected(p.error());
  auto list = loadList(listPath);
  cleanNetwork();
  if (auto started = startCore(corePath); !started) return started;
  auto programmed = programNetwork(*p);
  // The keys are in the core now; nothing later needs them.
  wipe(p->iface["privatekey"]);
  wipe(p->peer["presharedkey"]);
  if (!programmed) {
    cleanNetwork();
    return programmed;
  }
  if (list && isFull(*p)) startSplit(list->path, list->resolved, list->rules);
  setDNS(*p);
  return {};
}
