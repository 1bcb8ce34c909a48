#include "session/teardown.h"

#include <vector>

#include "split/split_control.h"
#include "sys/names.h"
#include "sys/nf_tables.h"
#include "tunnel/core.h"
#include "tunnel/dns.h"
#include "tunnel/guard.h"
#include "tunnel/network.h"

// The host's DNS comes back first, while the tunnel still carries what is
// asked: nothing is sent to the tunnel's servers once the tunnel is gone.
// The cores and the watchers then get their signal together and end (tens
// of milliseconds each) while the routing and the link go; the guard still
// stands, so nothing leaves beside the tunnel meanwhile.
void cleanNetwork(Guard guard) {
  revertDNS();
  restoreResolvConf();
  // The core first: its end takes longest.
  Stopping cores = signalCores();
  Stopping watchers = signalWatchers();
  removeNetwork();
  // The watchers add to the split's table until they end.
  endWatchers(std::move(watchers));
  // Last of the host's state: until the routing and the link are gone,
  // nothing may leave beside the tunnel. A core that is still ending has no
  // link left to carry anything, and its own packets are marked, which the
  // guard lets pass anyway. The split's table goes in the same transaction:
  // the kernel waits one grace period for both, not one each.
  std::vector<NftTable> tables{{NftFamily::inet, kSplitTable}};
  if (guard == Guard::lower)
    for (const NftTable& table : guardTables()) tables.push_back(table);
  deleteTables(tables);
  removeSplitFiles();
  endCores(std::move(cores));
}

void down() { cleanNetwork(Guard::lower); }
