// Feeds arbitrary origins files to parseOrigins.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "split/cgroup.h"

namespace {

// Compares entry by entry in iteration order, so both tables must iterate alike. The size test
// comes first because the loop tests only i against its end; with a shorter b, j would run past
// it.
bool same(const OriginTable& a, const OriginTable& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || i->second.start != j->second.start ||
        i->second.path != j->second.path)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OriginTable table = parseOrigins(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [pid, entry] : table) {
    check(entry.start.find_first_of(" \n") == std::string::npos, "a start holds no blank");
    check(entry.path.find('\n') == std::string::npos, "a path holds no line feed");
  }
  // What the watcher read back it writes again after its next capture.
  std::string text = formatOrigins(table);
  // The round trip starts from the parsed table, not from the raw input: the input's own text may
  // differ from what formatOrigins writes, and only the entries have to survive.
  check(same(parseOrigins(text), table), "a written table reads back unchanged");
  return 0;
}
