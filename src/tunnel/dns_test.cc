/*
 * Checks the text side of the DNS handling with tables of inputs and never touches the host's
 * files. One test sorts a profile's DNS items into servers and search domains and renders both as
 * resolv.conf text, and another pins down the standard form of a single address. The last one
 * decides, from file contents given as strings, whether a restore may overwrite the current file.
 */
#include "tunnel/dns.h"

#include <gtest/gtest.h>

namespace {

profile withDNS(std::vector<std::string> items) {
  profile p;
  p.dns = std::move(items);
  return p;
}

TEST(DnsItems, AddressesAreServersAndTheRestSearchDomains) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::vector<std::string> servers;
    std::vector<std::string> domains;
    std::string resolvConf;
  } cases[] = {
      {"servers only", {"10.0.0.1", "2001:db8::53"}, {"10.0.0.1", "2001:db8::53"}, {},
       "nameserver 10.0.0.1\nnameserver 2001:db8::53\n"},
      {"a server and a domain", {"10.0.0.1", "corp.example"}, {"10.0.0.1"}, {"corp.example"},
       "nameserver 10.0.0.1\nsearch corp.example\n"},
      {"domains between servers keep their order",
       {"corp.example", "10.0.0.1", "lab.example", "fd00::1"}, {"10.0.0.1", "fd00::1"},
       {"corp.example", "lab.example"},
       "nameserver 10.0.0.1\nnameserver fd00::1\nsearch corp.example lab.example\n"},
      {"only domains take over nothing", {"corp.example"}, {}, {"corp.example"},
       "search corp.example\n"},
      {"a scoped link-local server", {"fe80::1%eth0"}, {"fe80::1%eth0"}, {},
       "nameserver fe80::1%eth0\n"},
      {"no address that the parser refuses", {"10.0.0.256", "1.2.3"}, {}, {"10.0.0.256", "1.2.3"},
       "search 10.0.0.256 1.2.3\n"},
  };
  // The text is rendered from the sorted lists, so a row covers the whole path. Domains alone
  // still give a search line here, but setDNS returns before rendering when there are no servers.
  for (const auto& c : cases) {
    auto p = withDNS(c.items);
    EXPECT_EQ(dnsServers(p), c.servers) << c.name;
    EXPECT_EQ(searchDomains(p), c.domains) << c.name;
    EXPECT_EQ(resolvConfText(dnsServers(p), searchDomains(p)), c.resolvConf) << c.name;
  }
}

// The zone is cut off before parsing and put back unchanged. The whole item has to parse, so a
// valid address followed by other text gives nothing.
TEST(DnsItems, ServerAddressIsInStandardForm) {
  EXPECT_EQ(serverAddress("2001:DB8:0::53"), "2001:db8::53");
  EXPECT_EQ(serverAddress("::ffff:10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(serverAddress("fe80::1%eth0"), "fe80::1%eth0");
  EXPECT_EQ(serverAddress("corp.example"), std::nullopt);
  EXPECT_EQ(serverAddress("10.0.0.1; flush ruleset"), std::nullopt);
}

// The restore puts the backup back only over a file that is still the
// helper's; another program's newer file stays.
TEST(ResolvRestore, OnlyOverWhatTheHelperWrote) {
  // The two texts part right after "nameserver 1", so each partial row can match only one of them:
  // "nameserver 10." begins ours, "nameserver 192.0" begins host.
  const std::string host = "nameserver 192.0.2.1\nsearch lan\n";
  const std::string ours = "nameserver 10.0.0.1\n";
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::optional<std::string> written;
    bool restore;
  } cases[] = {
      {"still what up wrote", ours, ours, true},
      {"an in-place rewrite cut short", "nameserver 10.", ours, true},
      {"an in-place restore cut short", "nameserver 192.0", ours, true},
      {"already the host's own", host, ours, true},
      {"emptied by a write cut short", "", ours, true},
      {"rewritten by a DHCP client since", "nameserver 192.0.2.99\n", ours, false},
      {"what up wrote and more", ours + "options edns0\n", ours, false},
      {"gone", std::nullopt, ours, false},
      {"a backup without a record is put back", "anything\n", std::nullopt, true},
  };
  // The match is by prefix: an empty file passes, while ours plus one more line fails.
  for (const auto& c : cases)
    EXPECT_EQ(stillOurs(c.current, c.written, host), c.restore) << c.name;
}

}  // namespace
