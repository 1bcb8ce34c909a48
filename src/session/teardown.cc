#include "session/teardown.h"

#include "session/host_tunnel.h"
#include "session/plan.h"

void cleanNetwork(Guard guard) {
  HostTeardown host;
  (void)carryOut(teardownPlan(guard), host);
}

void down() { cleanNetwork(Guard::lower); }
