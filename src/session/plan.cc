#include "session/plan.h"

// The host's DNS comes back first, while the tunnel still carries what is
// asked: nothing is sent to the tunnel's servers once the tunnel is gone.
// The cores (whose end takes longest) and the watchers then get their signal
// together and end, tens of milliseconds each, while the routing and the
// link go; the guard still stands, so nothing leaves beside the tunnel
// meanwhile. The watchers add to the split's table until they end. The
// guard goes last of the host's state, once the routing and the link are
// gone: a core that is still ending has no link left to carry anything, and
// its own packets are marked, which the guard lets pass anyway. The split's
// table goes in the same transaction: the kernel waits one grace period for
// both, not one each. The daemons' cgroup goes once they have ended: a group
// with a process in it cannot be removed.
Plan teardownPlan(Guard guard) {
  return {{Step::revertDNS},
          {Step::restoreResolvConf},
          {Step::signalCores},
          {Step::signalWatchers},
          {Step::removeNetwork},
          {Step::endWatchers},
          {guard == Guard::lower ? Step::deleteAllTables : Step::deleteSplitTable},
          {Step::removeSplitFiles},
          {Step::endCores},
          {Step::removeDaemonGroup}};
}

// The guard stands before any route points into the tunnel and before the
// DNS takeover, so that nothing leaves beside the tunnel while it comes up.
// A partial tunnel has no guard: one that an earlier full tunnel left stays
// until the new routes stand. The keys are in the core once it is
// configured; nothing later needs them. The core and the watcher are born in
// the daemons' cgroup, which only root can change: moved there once started,
// they would run for a moment where the caller's session can kill or freeze
// them. Where no group can be had they stay in the caller's, with a line.
Plan upPlan(const UpShape& shape) {
  Plan plan = teardownPlan(shape.earlier);
  plan.push_back({Step::enterDaemonGroup});
  plan.push_back({Step::startCore, OnFailure::lowerGuard});
  plan.push_back({Step::configureCore, OnFailure::tearDown});
  if (shape.full) plan.push_back({Step::raiseGuard, OnFailure::tearDown});
  plan.push_back({Step::programNetwork, OnFailure::tearDown});
  if (!shape.full) plan.push_back({Step::lowerGuard});
  plan.push_back({Step::wipeKeys});
  // A list with a partial tunnel is dropped without a word.
  if (shape.full && shape.list) plan.push_back({Step::startSplit});
  plan.push_back({Step::setDNS});
  return plan;
}

// A core that did not start leaves nothing of a tunnel to guard; after its
// start the whole teardown undoes what came so far. Either way this process
// first leaves the daemons' group, which cannot go while it is in it.
Plan failurePlan(OnFailure onFailure) {
  switch (onFailure) {
    case OnFailure::goOn:
      return {};
    case OnFailure::lowerGuard:
      return {{Step::leaveDaemonGroup}, {Step::removeDaemonGroup}, {Step::lowerGuard}};
    case OnFailure::tearDown: {
      Plan plan{{Step::wipeKeys}, {Step::leaveDaemonGroup}};
      for (const PlanStep& step : teardownPlan(Guard::lower)) plan.push_back(step);
      return plan;
    }
  }
  return {};
}

Result<> carryOut(const Plan& plan, TunnelHost& host) {
  for (const PlanStep& step : plan) {
    auto done = host.carryOut(step.step);
    if (done || step.onFailure == OnFailure::goOn) continue;
    (void)carryOut(failurePlan(step.onFailure), host);
    return done;
  }
  return {};
}
