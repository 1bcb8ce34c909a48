// Feeds arbitrary datagrams of the process connector to parseProcEvents.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.h"
#include "watch/proc_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<pid_t> pids;
  pids.assign(3, 1);  // a reused vector: what it held must not show through
  parseProcEvents(std::span<const uint8_t>(data, size), pids);
  // Every exec event needs a netlink header and a payload of 44 bytes.
  check(pids.size() * 60 <= size, "no more PIDs than exec events fit");
  return 0;
}
