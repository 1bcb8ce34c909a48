// Feeds arbitrary list files to the decoding and sorting of the exclusion list.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "split/exclusion_list.h"
#include "sys/address.h"
#include "sys/path.h"

namespace {

// Checks the sorted destinations by round trip: each address or net is parsed and formatted again,
// and the result must equal the stored text. A second spelling of the same value therefore aborts
// the run, even if it parses.
void checkDestinations(const splitRules& rules) {
  // The limit is on the five lists together, not on each: 200 domains and 57 ips make 257 and
  // break it.
  check(rules.domains.size() + rules.ips.size() + rules.nets.size() + rules.ips6.size() +
                rules.nets6.size() <=
            256,
        "at most 256 destinations");
  // The set drops repeats, so three domains with one given twice leave two in it, and the sizes
  // differ.
  std::set<std::string> distinct(rules.domains.begin(), rules.domains.end());
  check(distinct.size() == rules.domains.size(), "domains without repeats");
  for (const auto& domain : rules.domains) check(validDomain(domain), "domains are valid names");
  for (const auto& ip : rules.ips) {
    auto address = parseIpv4(ip);
    check(address && formatIpv4(*address) == ip, "ips in dotted-decimal form");
  }
  for (const auto& net : rules.nets) {
    auto parsed = parseIpv4Net(net);
    // The parse result is tested first, so a net that does not parse fails the check before its
    // bits are read. Both bounds are inclusive: /8 and /32 pass, /7 does not.
    check(parsed && parsed->bits >= 8 && parsed->bits <= 32 && canonicalNet(*parsed) == net,
          "nets in canonical form with a prefix of 8 to 32 bits");
  }
  for (const auto& ip : rules.ips6) {
    auto address = parseIpv6(ip);
    check(address && formatIpv6(*address) == ip, "IPv6 ips in compressed form");
  }
  for (const auto& net : rules.nets6) {
    auto parsed = parseIpv6Net(net);
    check(parsed && parsed->bits >= 16 && parsed->bits <= 128 && canonicalNet(*parsed) == net,
          "IPv6 nets in canonical form with a prefix of 16 to 128 bits");
  }
}

void checkApplications(const splitRules& rules) {
  check(rules.names.size() <= 64, "at most 64 names");
  for (const auto& name : rules.names)
    check(!name.empty() && name.find('/') == std::string::npos && !isProtectedName(name),
          "names are plain and not protected");
  for (const auto& path : rules.paths)
    check(path.starts_with('/') && cleanPath(path) == path, "paths absolute and clean");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto file = decodeSplit(content);
  // A list that fails to decode is no finding; the properties apply only to what was accepted.
  if (!file) return 0;
  splitRules rules = sortSplit(*file, 1000);
  checkDestinations(rules);
  checkApplications(rules);
  // The same decoded file is sorted again with 0, root, in place of 1000: the owner may change
  // which applications are kept, but not the destinations.
  splitRules rootOwned = sortSplit(*file, 0);
  check(rootOwned.names.empty() && rootOwned.paths.empty(), "no applications from root's list");
  check(rootOwned.domains == rules.domains && rootOwned.ips == rules.ips &&
            rootOwned.nets == rules.nets && rootOwned.ips6 == rules.ips6 &&
            rootOwned.nets6 == rules.nets6,
        "destinations whoever owns the list");
  return 0;
}
