#include "session/bringup.h"

#include <optional>

#include "session/daemon_group.h"
#include "session/teardown.h"
#include "split/exclusion_list.h"
#include "split/resolve.h"
#include "split/split_control.h"
#include "split/warn.h"
#include "sys/clock.h"
#include "sys/fatal.h"
#include "sys/names.h"
#include "sys/secret.h"
#include "tunnel/core.h"
#include "tunnel/dns.h"
#include "tunnel/endpoint.h"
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

// Over a running tunnel the teardown keeps its guard, which refuses the
// host's own resolver beside the tunnel: the endpoint is looked up first,
// through the tunnel that still runs. Where that lookup fails (the earlier
// core is gone, so nothing carries DNS) the guard is lowered with the rest,
// as the lookup after the teardown needs the host's resolver; the lookup's
// errors are then those of the configuration, as on a host without a tunnel.
struct Reconnect {
  Guard guard = Guard::keep;
  std::optional<std::string> endpoint;
};

Reconnect prepareReconnect(const profile& p) {
  if (!guardStands()) return {};
  auto endpoint = resolveEndpoint(valueOf(p.peer, "endpoint"));
  if (!endpoint) return {.guard = Guard::lower, .endpoint = std::nullopt};
  return {.guard = Guard::keep, .endpoint = std::move(*endpoint)};
}

// Everything after the core has started: on failure the caller tears down.
// The guard stands before any route points into the tunnel and before the
// DNS takeover, so that nothing leaves beside the tunnel while it comes up.
// A partial tunnel has no guard: one that an earlier full tunnel left stays
// until the new routes stand.
Result<> setUpTunnel(const profile& p, const std::optional<std::string>& endpoint) {
  if (auto r = configure(p, kUapiSocket, {}, endpoint); !r) return r;
  if (auto r = raiseGuard(p); !r) return r;
  if (auto r = programNetwork(p); !r) return r;
  if (!isFull(p)) lowerGuard();
  return {};
}

// The core and the watcher are born in the daemons' group: moved there
// once started, they would run for a moment where the caller's session can
// kill or freeze them. On a host without a cgroup v2 hierarchy they stay
// where the caller runs, as the line says.
std::optional<Placement> enterGroup() {
  auto placement = enterDaemonGroup();
  if (placement) return std::move(*placement);
  warn({"ядро и наблюдатель остаются в cgroup вызвавшего: " + placement.error().message});
  return std::nullopt;
}

// Out of the group before the teardown removes it: it cannot go while this
// process is in it.
void leaveGroup(const std::optional<Placement>& placement) {
  if (placement) leaveDaemonGroup(*placement);
}

}  // namespace

Result<> up(const std::string& profilePath, const std::string& corePath,
            const std::string& listPath) {
  auto p = parseConfig(profilePath);
  if (!p) return std::unexpected(p.error());
  auto core = openCore(corePath);
  if (!core) return std::unexpected(core.error());
  auto list = loadList(listPath);
  auto reconnect = prepareReconnect(*p);
  cleanNetwork(reconnect.guard);
  auto placement = enterGroup();
  if (auto started = startCore(*core); !started) {
    leaveGroup(placement);
    removeDaemonGroup();
    // Nothing of a tunnel is left to guard.
    lowerGuard();
    return started;
  }
  auto programmed = setUpTunnel(*p, reconnect.endpoint);
  // The keys are in the core now; nothing later needs them.
  wipe(p->iface["privatekey"]);
  wipe(p->peer["presharedkey"]);
  if (!programmed) {
    leaveGroup(placement);
    cleanNetwork(Guard::lower);
    return programmed;
  }
  if (list && isFull(*p)) startSplit(list->path, list->resolved, list->rules);
  setDNS(*p);
  return {};
}
