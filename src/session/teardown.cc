#include "session/teardown.h"

#include "split/split_control.h"
#include "tunnel/core.h"
#include "tunnel/dns.h"
#include "tunnel/guard.h"
#include "tunnel/network.h"

void cleanNetwork() {
  revertDNS();
  stopSplit();
  stopCore();
  removeNetwork();
  restoreResolvConf();
  // Last: until the tunnel is gone, nothing may leave beside it.
  lowerGuard();
}

void down() { cleanNetwork(); }
