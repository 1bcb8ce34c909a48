#include "session/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/fakes.h"

namespace {

std::vector<Step> steps(const Plan& plan) {
  std::vector<Step> out;
  for (const PlanStep& s : plan) out.push_back(s.step);
  return out;
}

// Where `step` comes in `plan`; the plan's length when it does not.
size_t at(const Plan& plan, Step step) {
  auto found = std::ranges::find(plan, step, &PlanStep::step);
  return static_cast<size_t>(found - plan.begin());
}

bool has(const Plan& plan, Step step) { return at(plan, step) < plan.size(); }

// Every shape a bring-up can have.
std::vector<UpShape> shapes() {
  std::vector<UpShape> all;
  for (bool full : {true, false})
    for (bool list : {true, false})
      for (Guard earlier : {Guard::keep, Guard::lower})
        all.push_back({.full = full, .list = list, .earlier = earlier});
  return all;
}

std::string name(const UpShape& s) {
  return std::string(s.full ? "full" : "partial") + (s.list ? " with a list" : "") +
         (s.earlier == Guard::keep ? ", guard kept" : ", guard lowered");
}

// Each case is a fault that would let traffic or DNS out beside the tunnel,
// or leave state behind; `holds` is false on a plan with that fault.
struct OrderCase {
  const char* fault;
  bool (*holds)(const UpShape& shape, const Plan& plan);
};

const OrderCase kUpOrder[] = {
    {"a route before the guard lets the first packets leave in clear",
     [](const UpShape& s, const Plan& p) {
       return !s.full || at(p, Step::raiseGuard) < at(p, Step::programNetwork);
     }},
    {"a guard before the core is configured stands for a bring-up that may still fail",
     [](const UpShape& s, const Plan& p) {
       return !s.full || at(p, Step::configureCore) < at(p, Step::raiseGuard);
     }},
    {"the takeover before the tunnel's routes sends the host's lookups to servers it cannot reach",
     [](const UpShape&, const Plan& p) { return p.back().step == Step::setDNS; }},
    {"the split before the routes marks connections for a tunnel that is not there",
     [](const UpShape&, const Plan& p) {
       return !has(p, Step::startSplit) || at(p, Step::programNetwork) < at(p, Step::startSplit);
     }},
    {"a list with a partial tunnel starts a split that nothing routes around",
     [](const UpShape& s, const Plan& p) { return has(p, Step::startSplit) == (s.full && s.list); }},
    {"a partial tunnel that lowers an earlier guard before its routes stand leaks in between",
     [](const UpShape& s, const Plan& p) {
       return s.full || at(p, Step::programNetwork) < at(p, Step::lowerGuard);
     }},
    {"a full tunnel that lowers its guard runs unguarded",
     [](const UpShape& s, const Plan& p) {
       return !s.full ||
              (!has(p, Step::lowerGuard) && has(p, Step::deleteAllTables) == (s.earlier == Guard::lower));
     }},
    {"a reconnect that lowers the guard lets traffic out between the two tunnels",
     [](const UpShape& s, const Plan& p) {
       return s.earlier == Guard::lower || !has(p, Step::deleteAllTables);
     }},
    {"a core started before the clearing teardown is stopped by it",
     [](const UpShape&, const Plan& p) { return at(p, Step::endCores) < at(p, Step::startCore); }},
    {"a core started outside the daemons' group dies with the caller's session",
     [](const UpShape&, const Plan& p) {
       return at(p, Step::removeDaemonGroup) < at(p, Step::enterDaemonGroup) &&
              at(p, Step::enterDaemonGroup) < at(p, Step::startCore);
     }},
    {"keys kept after the core has them outlive their use",
     [](const UpShape&, const Plan& p) {
       return at(p, Step::programNetwork) < at(p, Step::wipeKeys) && has(p, Step::wipeKeys);
     }},
};

// The teardown's order, for both guards.
const OrderCase kTeardownOrder[] = {
    {"DNS reverted after the tunnel has gone asks the tunnel's servers beside it",
     [](const UpShape&, const Plan& p) {
       return at(p, Step::revertDNS) < at(p, Step::signalCores) &&
              at(p, Step::restoreResolvConf) < at(p, Step::signalCores);
     }},
    {"a guard lowered before the routing and the link go lets traffic out beside the tunnel",
     [](const UpShape&, const Plan& p) {
       size_t tables = std::min(at(p, Step::deleteAllTables), at(p, Step::deleteSplitTable));
       return at(p, Step::removeNetwork) < tables && at(p, Step::revertDNS) < tables &&
              at(p, Step::restoreResolvConf) < tables && at(p, Step::signalWatchers) < tables;
     }},
    {"the split's table deleted while a watcher runs fails the watcher's additions",
     [](const UpShape&, const Plan& p) {
       return at(p, Step::endWatchers) <
              std::min(at(p, Step::deleteAllTables), at(p, Step::deleteSplitTable));
     }},
    {"the routing removed before the processes are signalled waits for their ends one after the other",
     [](const UpShape&, const Plan& p) {
       return at(p, Step::signalCores) < at(p, Step::removeNetwork) &&
              at(p, Step::signalWatchers) < at(p, Step::removeNetwork);
     }},
    {"the status file removed while its table stands tells a client the split is gone too early",
     [](const UpShape&, const Plan& p) {
       return std::min(at(p, Step::deleteAllTables), at(p, Step::deleteSplitTable)) <
              at(p, Step::removeSplitFiles);
     }},
    {"the daemons' group removed while its processes still end stays behind",
     [](const UpShape&, const Plan& p) {
       return at(p, Step::endCores) < at(p, Step::removeDaemonGroup) &&
              at(p, Step::endWatchers) < at(p, Step::removeDaemonGroup) && has(p, Step::removeDaemonGroup);
     }},
    {"a stop that is never awaited leaves a core or a watcher running",
     [](const UpShape&, const Plan& p) {
       return at(p, Step::signalCores) < at(p, Step::endCores) && has(p, Step::endCores) &&
              at(p, Step::signalWatchers) < at(p, Step::endWatchers) && has(p, Step::endWatchers);
     }},
};

}  // namespace

TEST(UpPlan, OrdersItsStepsSoThatNothingLeaks) {
  for (const UpShape& shape : shapes())
    for (const OrderCase& c : kUpOrder) EXPECT_TRUE(c.holds(shape, upPlan(shape))) << c.fault << " (" << name(shape) << ")";
}

TEST(TeardownPlan, OrdersItsStepsSoThatNothingLeaks) {
  for (Guard guard : {Guard::keep, Guard::lower})
    for (const OrderCase& c : kTeardownOrder)
      EXPECT_TRUE(c.holds({}, teardownPlan(guard))) << c.fault << (guard == Guard::keep ? " (kept)" : " (lowered)");
}

TEST(TeardownPlan, OnlyTheTeardownThatLowersTheGuardDeletesItsTables) {
  EXPECT_TRUE(has(teardownPlan(Guard::lower), Step::deleteAllTables));
  EXPECT_FALSE(has(teardownPlan(Guard::lower), Step::deleteSplitTable));
  EXPECT_TRUE(has(teardownPlan(Guard::keep), Step::deleteSplitTable));
  EXPECT_FALSE(has(teardownPlan(Guard::keep), Step::deleteAllTables));
}

// The teardown undoes what may or may not be there: a step that finds
// nothing, or fails, stops nothing after it.
TEST(TeardownPlan, GoesOnPastEveryFailure) {
  for (Guard guard : {Guard::keep, Guard::lower}) {
    FakeTunnelHost host;
    Plan plan = teardownPlan(guard);
    for (const PlanStep& s : plan) host.failing.insert(s.step);
    EXPECT_TRUE(carryOut(plan, host));
    EXPECT_EQ(host.done, steps(plan));
  }
}

// What follows a failing step of the bring-up: the steps carried out after
// it, exactly; none of the bring-up's later steps among them.
struct FailureCase {
  const char* fault;
  Step failing;
  Plan after;
};

TEST(UpPlan, AFailureUndoesWhatCameSoFarAndNothingMore) {
  const FailureCase cases[] = {
      {"a core that did not start leaves the earlier guard up with nothing to guard", Step::startCore,
       failurePlan(OnFailure::lowerGuard)},
      {"a core that took no configuration keeps running", Step::configureCore,
       failurePlan(OnFailure::tearDown)},
      {"a guard that did not load leaves the core and the link behind", Step::raiseGuard,
       failurePlan(OnFailure::tearDown)},
      {"routing that failed halfway leaves its rules behind", Step::programNetwork,
       failurePlan(OnFailure::tearDown)},
  };
  UpShape shape{.full = true, .list = true, .earlier = Guard::keep};
  Plan plan = upPlan(shape);
  for (const FailureCase& c : cases) {
    FakeTunnelHost host;
    host.failing = {c.failing};
    EXPECT_FALSE(carryOut(plan, host)) << c.fault;
    std::vector<Step> all = steps(plan);
    std::vector<Step> want(all.begin(), all.begin() + 1 + static_cast<long>(at(plan, c.failing)));
    for (Step s : steps(c.after)) want.push_back(s);
    EXPECT_EQ(host.done, want) << c.fault;
  }
}

TEST(UpPlan, TheTeardownOfAFailureLowersTheGuardAndWipesTheKeysFirst) {
  Plan plan = failurePlan(OnFailure::tearDown);
  EXPECT_EQ(plan.front().step, Step::wipeKeys);
  EXPECT_TRUE(has(plan, Step::deleteAllTables));
}

// A failed bring-up that stays in the daemons' group keeps the group from
// going, and a later start of it would run there without a tunnel.
TEST(UpPlan, AFailureLeavesTheDaemonsGroupBeforeItIsRemoved) {
  for (OnFailure kind : {OnFailure::lowerGuard, OnFailure::tearDown}) {
    Plan plan = failurePlan(kind);
    EXPECT_TRUE(has(plan, Step::leaveDaemonGroup));
    EXPECT_LT(at(plan, Step::leaveDaemonGroup), at(plan, Step::removeDaemonGroup));
  }
}

TEST(UpPlan, StepsAfterTheCoreCannotFailTheBringUp) {
  for (const UpShape& shape : shapes()) {
    FakeTunnelHost host;
    Plan plan = upPlan(shape);
    for (size_t i = at(plan, Step::programNetwork) + 1; i < plan.size(); ++i) host.failing.insert(plan[i].step);
    EXPECT_TRUE(carryOut(plan, host)) << name(shape);
    EXPECT_EQ(host.done, steps(plan)) << name(shape);
  }
}
