#include "session/teardown.h"

#include "split/split_control.h"
#include "tunnel/core.h"
#include "tunnel/dns.h"
#include "tunnel/guard.h"
#include "tunnel/network.h"

// The host's DNS comes back first, while the tunnel still carries what is
// asked: nothing is sent to the tunnel's servers once the tunnel is gone.
void cleanNetwork(Guard guard) {
  revertDNS();
  restoreResolvConf();
  stopSplit();
  stopCore();
  removeNetwork();
  // Last: until the tunnel is gone, nothing may leave beside it.
  if (guard == Guard::lower) lowerGuard();
}

void down() { cleanNetwork(Guard::lower); }
