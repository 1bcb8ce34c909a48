// Feeds arbitrary profile files to parseConfig.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "check.h"
#include "sys/address.h"
#include "sys/strings.h"
#include "tunnel/profile.h"

namespace {

// parseConfig opens a path; a memory file reached through /proc/self/fd
// gives it one without touching the disk.
struct MemoryFile {
  // Declared before path, because members are initialised in declaration order and path is built
  // from the number of the open descriptor.
  int fd = ::memfd_create("profile", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
};

// One descriptor serves every input of the run, so each call replaces the whole content. The
// returned reference points into the static object and stays valid between calls.
const std::string& load(const uint8_t* data, size_t size) {
  static const MemoryFile file;
  check(file.fd >= 0, "memory file created");
  // Emptied first, since the write replaces only as many bytes as it brings: "xy" over "abcdef"
  // would otherwise leave "xycdef".
  check(::ftruncate(file.fd, 0) == 0, "memory file truncated");
  check(::pwrite(file.fd, data, size, 0) == static_cast<ssize_t>(size), "memory file written");
  return file.path;
}

// Empty text passes, so callers that need a value test for emptiness themselves.
bool clean(const std::string& text) {
  return text.find_first_of("#\n") == std::string::npos && trimSpace(text) == text;
}

void checkTable(const std::map<std::string, std::string>& table) {
  for (const auto& [key, value] : table) {
    check(lowerAscii(key) == key, "keys are lower case");
    check(clean(key) && clean(value), "keys and values trimmed, without comments");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = parseConfig(load(data, size));
  if (!parsed) return 0;
  const profile& p = *parsed;
  check(!p.address.empty() && !valueOf(p.iface, "privatekey").empty() &&
            !valueOf(p.peer, "publickey").empty() &&
            !listItems(valueOf(p.peer, "allowedips")).empty(),
        "a parsed profile is complete");
  check(clean(p.address) && p.address.find(',') == std::string::npos, "address is one item");
  check(p.address6.empty() || (isIPv6Text(p.address6) && clean(p.address6) &&
                               p.address6.find(',') == std::string::npos),
        "the IPv6 address is one IPv6 item");
  check(clean(p.mtu), "mtu trimmed");
  for (const auto& server : p.dns)
    check(!server.empty() && clean(server) && server.find(',') == std::string::npos,
          "dns items are single, trimmed and not empty");
  checkTable(p.iface);
  checkTable(p.peer);
  for (const char* own : {"dns", "mtu", "address"})
    check(!p.iface.contains(own), "dns, mtu and address stay out of iface");
  (void)isFull(p);
  (void)takesAllIPv6(p);
  return 0;
}
