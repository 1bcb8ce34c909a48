// Feeds arbitrary status files to readState.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "split/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  splitState state{.PID = 7, .Apps = true, .Procs = 3, .Addrs = 2, .Error = "x", .At = 1};
  (void)readState(text, state);
  // Whatever was read, or left as it was, is written so that it reads back the same.
  splitState again;
  check(readState(encodeState(state), again).has_value(), "an encoded status reads back");
  check(state == again, "an encoded status reads back unchanged");
  return 0;
}
