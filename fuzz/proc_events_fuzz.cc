// Feeds arbitrary datagrams of the process connector to parseProcEvents.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.h"
#include "watch/proc_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ProcReport report;
  // A reused report: what it held must not show through.
  report.execs.assign(3, 1);
  report.changed.assign(3, 1);
  parseProcEvents(std::span<const uint8_t>(data, size), report);
  // Every event needs a netlink header and a payload of at least 44 bytes,
  // and each gives at most one changed process; every exec is one of them.
  check(report.changed.size() * 60 <= size, "no more PIDs than events fit");
  check(report.execs.size() <= report.changed.size(), "every exec is a change");
  return 0;
}
