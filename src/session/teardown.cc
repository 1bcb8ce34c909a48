#include "session/teardown.h"

#include "split/split_control.h"
#include "tunnel/core.h"
#include "tunnel/dns.h"
#include "tunnel/network.h"

void cleanNetwork() {
  revertDNS();
  stopSplit();
  stopCore();
  removeNetwork();
  restoreResolvConf();
}

void down() { cleanNetwork(); }
