#include "session/bringup.h"

#include <optional>

#include "session/host_tunnel.h"
#include "session/plan.h"
#include "session/teardown.h"
#include "split/exclusion_list.h"
#include "split/resolve.h"
#include "split/warn.h"
#include "sys/clock.h"
#include "tunnel/endpoint.h"
#include "tunnel/guard.h"
#include "tunnel/host_tunnel_system.h"
#include "tunnel/profile.h"
#include "tunnel/tunnel_settings.h"

namespace {

constexpr std::chrono::seconds kListResolveLimit{3};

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
  HostTunnelSystem host;
  if (!guardStands(host)) return {};
  auto endpoint = resolveEndpoint(valueOf(p.peer, "endpoint"));
  if (!endpoint) return {.guard = Guard::lower, .endpoint = std::nullopt};
  return {.guard = Guard::keep, .endpoint = std::move(*endpoint)};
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
  TunnelSettings tunnel = readTunnel(*p);
  HostBringUp host({*p, tunnel, *core, list, reconnect.endpoint});
  return carryOut(upPlan({.full = tunnel.full, .list = list.has_value(), .earlier = reconnect.guard}),
                  host);
}
