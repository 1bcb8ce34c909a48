#include "session/host_tunnel.h"

#include <utility>

#include "split/split_control.h"
#include "sys/fatal.h"
#include "sys/names.h"
#include "sys/nf_tables.h"
#include "sys/secret.h"
#include "tunnel/dns.h"
#include "tunnel/guard.h"
#include "tunnel/network.h"
#include "tunnel/uapi.h"

namespace {

void deleteSplitTable(bool withGuard) {
  std::vector<NftTable> tables{{NftFamily::inet, kSplitTable}};
  if (withGuard)
    for (const NftTable& table : guardTables()) tables.push_back(table);
  deleteTables(tables);
}

}  // namespace

Result<> HostTeardown::carryOut(Step step) {
  switch (step) {
    case Step::revertDNS:
      revertDNS(host_);
      break;
    case Step::restoreResolvConf:
      restoreResolvConf(host_);
      break;
    case Step::signalCores:
      cores_ = signalCores();
      break;
    case Step::signalWatchers:
      watchers_ = signalWatchers();
      break;
    case Step::removeNetwork:
      removeNetwork(host_);
      break;
    case Step::endWatchers:
      endWatchers(std::exchange(watchers_, {}));
      break;
    case Step::deleteSplitTable:
    case Step::deleteAllTables:
      deleteSplitTable(step == Step::deleteAllTables);
      break;
    case Step::removeSplitFiles:
      removeSplitFiles();
      break;
    case Step::endCores:
      endCores(std::exchange(cores_, {}));
      break;
    case Step::removeDaemonGroup:
      removeDaemonGroup();
      break;
    case Step::lowerGuard:
      lowerGuard(host_);
      break;
    default:
      return fail("no such step of the teardown");
  }
  return {};
}

Result<> HostBringUp::carryOut(Step step) {
  switch (step) {
    case Step::enterDaemonGroup: {
      auto placement = enterDaemonGroup();
      if (placement)
        placement_ = std::move(*placement);
      else
        warn({"ядро и наблюдатель остаются в cgroup вызвавшего: " + placement.error().message});
      return {};
    }
    case Step::leaveDaemonGroup:
      if (placement_) leaveDaemonGroup(*std::exchange(placement_, std::nullopt));
      return {};
    case Step::startCore:
      return startCore(from_.core);
    case Step::configureCore:
      return configure(from_.p, kUapiSocket, {}, from_.endpoint);
    case Step::raiseGuard:
      return raiseGuard(host_, from_.tunnel);
    case Step::programNetwork:
      return programNetwork(host_, from_.tunnel);
    case Step::wipeKeys:
      wipe(from_.p.iface["privatekey"]);
      wipe(from_.p.peer["presharedkey"]);
      return {};
    case Step::startSplit:
      if (from_.list) startSplit(from_.list->path, from_.list->resolved, from_.list->rules);
      return {};
    case Step::setDNS:
      setDNS(host_, from_.tunnel);
      return {};
    default:
      return HostTeardown::carryOut(step);
  }
}
