// Feeds arbitrary /proc file contents to the pure readers behind the process facts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "sys/proc_facts.h"
#include "sys/strings.h"

// The results of parseUID and parseParent are dropped: those calls can only fail by crashing. The
// other readers' results are checked against the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseUID(text);
  (void)parseParent(text);
  std::string start = parseStart(text);
  // An empty start has no fields and passes; "12 34" would count two and abort.
  check(fields(start).size() == (start.empty() ? 0u : 1u), "a start time is one field");
  check(parseCgroup(text).find('\n') == std::string::npos, "a cgroup path is one line");
  check(parsePIDs(text).size() <= fields(text).size(), "no more PIDs than fields");
  std::string target(text);
  std::string kept = withoutDeleted(target);
  // The prefix test runs first, so the subtraction cannot wrap. Going from "/bin/a (deleted)" to
  // "/bin/a" removes 16 - 6 = 10 bytes, the most allowed.
  check(target.starts_with(kept) && target.size() - kept.size() <= 10,
        "only the deleted mark goes");
  return 0;
}
