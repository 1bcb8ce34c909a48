#include "session/bringup.h"

#include <optional>

#include "session/teardown.h"
#include "split/exclusion_list.h"
#include "split/resolve.h"
#include "split/split_control.h"
#include "split/warn.h"
#include "sys/clock.h"
#include "sys/secret.h"
#include "tunnel/core.h"
#include "tunnel/dns.h"
#include "tunnel/guard.h"
#include "tunnel/network.h"
#include "tunnel/profile.h"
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
    splitWarn(rules.error().message);
    return std::nullopt;
  }
  warnNeverMatching(rules->neverMatching);
  LoadedList list{path, std::move(*rules), {}};
  if (!list.rules.domains.empty())
    list.resolved = resolveAll(Clock::now() + kListResolveLimit, list.rules.domains);
  return list;
}

// Everything after the core has started: on failure the caller tears down.
// The guard stands before any route points into the tunnel and before the
// DNS takeover, so that nothing leaves beside the tunnel while it comes up.
Result<> setUpTunnel(const profile& p) {
  if (auto r = configure(p); !r) return r;
  if (auto r = raiseGuard(p); !r) return r;
  return programNetwork(p);
}

}  // namespace

Result<> up(const std::string& profilePath, const std::string& corePath,
            const std::string& listPath) {
  auto p = parseConfig(profilePath);
  if (!p) return std::unexpected(p.error());
  auto list = loadList(listPath);
  cleanNetwork();
  if (auto started = startCore(corePath); !started) return started;
  auto programmed = setUpTunnel(*p);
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
