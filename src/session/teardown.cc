#include "session/teardown.h"

#include "session/daemon_group.h"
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
  // After the network: the stopped processes have had the time to leave it.
  removeDaemonGroup();
  // Last: until the tunnel is gone, nothing may leave beside it.
  if (guard == Guard::lower) lowerGuard();
}

void down() { cleanNetwork(Guard::lower); }
