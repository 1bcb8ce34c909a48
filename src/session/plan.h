#pragma once

// The bring-up and the teardown as plans: ordered steps, each with what its
// failure leads to, worked out from what the tunnel is before anything on
// the host is touched, and carried out by a TunnelHost.

#include <vector>

#include "session/teardown.h"
#include "session/tunnel_host.h"
#include "sys/error.h"

/// What a step's failure leads to.
enum class OnFailure {
  goOn,           ///< nothing: the next step follows (every teardown step)
  lowerGuard,     ///< the guard is lowered and the error reported (no core runs)
  tearDown,       ///< the keys are wiped, the teardown runs, the error is reported
};

struct PlanStep {
  Step step;
  OnFailure onFailure = OnFailure::goOn;
  bool operator==(const PlanStep&) const = default;
};

using Plan = std::vector<PlanStep>;

/// What a bring-up's plan depends on.
struct UpShape {
  bool full = false;         ///< the tunnel takes all IPv4: it gets the guard (and may split)
  bool list = false;         ///< an exclusion list is in hand
  Guard earlier = Guard::keep;  ///< what the clearing teardown does with a guard that stands
};

/// The teardown's steps, the guard as `guard` says.
Plan teardownPlan(Guard guard);

/// The bring-up's steps: the teardown of what an earlier run left, then the tunnel.
Plan upPlan(const UpShape& shape);

/// The steps that follow a failure of the kind `onFailure`.
Plan failurePlan(OnFailure onFailure);

/// Carries `plan` out on `host`, step by step; at the first failure of a
/// step that may not fail, carries out its failure plan and returns the error.
Result<> carryOut(const Plan& plan, TunnelHost& host);
