#include "tunnel/dns.h"

#include <gtest/gtest.h>

#include "sys/names.h"
#include "testing/fakes.h"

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

using Lines = std::vector<std::string>;

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TunnelSettings takingOver(std::vector<std::string> servers, bool full = true) {
  return {.full = full,
          .allIPv6 = false,
          .address = "10.66.0.2/32",
          .address6 = "",
          .mtu = "1420",
          .allowed = {full ? "0.0.0.0/0" : "10.0.0.0/8"},
          .servers = std::move(servers),
          .domains = {"corp.example"}};
}

const std::string kHostFile = "nameserver 192.0.2.1\n";
const std::string kTunnelFile = "nameserver 10.66.0.1\nsearch corp.example\n";
const Lines kLinkDNS = {"run resolvectl dns korvelin 10.66.0.1",
                        "run resolvectl domain korvelin ~. corp.example"};
const std::string kRevert = "run resolvectl revert korvelin";
const Lines kBackup = {"lock /run/korvelin-resolv.lock",
                       "replace /run/korvelin-resolv.conf.tunnel 0600",
                       "replace /run/korvelin-resolv.conf 0600"};
const Lines kKept = {"mkdir /var/lib/korvelin-helper",
                     "replace /var/lib/korvelin-helper/resolv.conf.tunnel 0600",
                     "replace /var/lib/korvelin-helper/resolv.conf 0600"};
const std::string kRewrite = "rewrite /etc/resolv.conf 0644";

TEST(SetDNS, TakesOverThroughResolvectlOrTheFile) {
  struct Case {
    const char* fault;
    TunnelSettings tunnel;
    bool resolvectl;
    std::map<std::string, std::string> failing;
    Lines want;
    bool rewritten;
  } cases[] = {
      {"a host with resolvectl gets its resolv.conf rewritten behind systemd-resolved's back",
       takingOver({"10.66.0.1"}), true, {}, kLinkDNS, false},
      {"a failed resolvectl leaves the host's DNS untouched, or the link half set",
       takingOver({"10.66.0.1"}), true, {{kLinkDNS[0], "exit status 1"}},
       Lines{kLinkDNS[0], kRevert} + kBackup + kKept + Lines{kRewrite}, true},
      {"a failed routing domain leaves the link's servers set beside the file's",
       takingOver({"10.66.0.1"}), true, {{kLinkDNS[1], "exit status 1"}},
       kLinkDNS + Lines{kRevert} + kBackup + kKept + Lines{kRewrite}, true},
      {"a host without resolvectl keeps its own servers", takingOver({"10.66.0.1"}), false, {},
       kBackup + kKept + Lines{kRewrite}, true},
      {"a profile of search domains alone takes the host's servers away", takingOver({}), true,
       {}, {}, false},
      {"a partial tunnel takes over DNS that it does not carry",
       takingOver({"10.66.0.1"}, false), true, {}, {}, false},
      {"a host's file rewritten with no record of it cannot be told from another program's",
       takingOver({"10.66.0.1"}), false,
       {{"replace /run/korvelin-resolv.conf.tunnel", "No space left on device"}},
       Lines(kBackup.begin(), kBackup.begin() + 2), false},
      {"a host's file rewritten with no backup of it cannot be put back",
       takingOver({"10.66.0.1"}), false,
       {{"replace /run/korvelin-resolv.conf ", "No space left on device"}}, kBackup, false},
      {"no /var/lib fails the takeover rather than only the copy kept across a reboot",
       takingOver({"10.66.0.1"}), false, {{"mkdir", "Read-only file system"}},
       kBackup + Lines{kKept[0], kRewrite}, true},
  };
  for (const auto& c : cases) {
    FakeTunnelSystem host;
    if (c.resolvectl) host.tools = {"resolvectl"};
    host.failing = c.failing;
    host.files[kResolvConf] = kHostFile;
    setDNS(host, c.tunnel);
    EXPECT_EQ(host.calls, c.want) << c.fault;
    EXPECT_EQ(host.files[kResolvConf], c.rewritten ? kTunnelFile : kHostFile) << c.fault;
    if (c.rewritten) {
      EXPECT_EQ(host.files[kResolvBackup], kHostFile) << c.fault;
      EXPECT_EQ(host.files[std::string(kResolvBackup) + kRecordSuffix], kTunnelFile) << c.fault;
    }
  }
}

const std::string kRunRecord = std::string(kResolvBackup) + kRecordSuffix;
const std::string kKeptRecord = std::string(kKeptResolvBackup) + kRecordSuffix;
const Lines kRemoveTemporaries = {
    "lock /run/korvelin-resolv.lock",
    "remove /run/korvelin-resolv.conf.new",
    "remove /run/korvelin-resolv.conf.tunnel.new",
    "remove /var/lib/korvelin-helper/resolv.conf.new",
    "remove /var/lib/korvelin-helper/resolv.conf.tunnel.new",
    "remove /etc/resolv.conf.korvelin-new"};
const Lines kDropBackups = {"remove /run/korvelin-resolv.conf", "remove " + kRunRecord,
                            "remove /var/lib/korvelin-helper/resolv.conf", "remove " + kKeptRecord,
                            "rmdir /var/lib/korvelin-helper"};

TEST(RestoreResolvConf, PutsBackOnlyWhatTheHelperReplaced) {
  const std::string dhcp = "nameserver 192.0.2.99\n";
  struct Case {
    const char* fault;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> failing;
    Lines want;
    std::string resolvConf;
    bool backupsStay;
  } cases[] = {
      {"the tunnel's servers stay in the host's file after down",
       {{kResolvConf, kTunnelFile}, {kResolvBackup, kHostFile}, {kRunRecord, kTunnelFile}},
       {},
       kRemoveTemporaries + Lines{kRewrite} + kDropBackups,
       kHostFile,
       false},
      {"a reboot that emptied /run leaves the tunnel's servers in the host's file",
       {{kResolvConf, kTunnelFile}, {kKeptResolvBackup, kHostFile}, {kKeptRecord, kTunnelFile}},
       {},
       kRemoveTemporaries + Lines{kRewrite} + kDropBackups,
       kHostFile,
       false},
      {"a DHCP client's newer file is overwritten with the old one",
       {{kResolvConf, dhcp}, {kResolvBackup, kHostFile}, {kRunRecord, kTunnelFile}},
       {},
       kRemoveTemporaries + kDropBackups,
       dhcp,
       false},
      {"a restore that could not write drops the only copy of the host's file",
       {{kResolvConf, kTunnelFile}, {kResolvBackup, kHostFile}, {kRunRecord, kTunnelFile}},
       {{"rewrite", "Read-only file system"}},
       kRemoveTemporaries + Lines{kRewrite},
       kTunnelFile,
       true},
      {"a host without backups gets a file put back all the same", {{kResolvConf, dhcp}}, {},
       kRemoveTemporaries + kDropBackups, dhcp, false},
  };
  for (const auto& c : cases) {
    FakeTunnelSystem host;
    host.files = c.files;
    host.failing = c.failing;
    restoreResolvConf(host);
    EXPECT_EQ(host.calls, c.want) << c.fault;
    EXPECT_EQ(host.files[kResolvConf], c.resolvConf) << c.fault;
    EXPECT_EQ(host.files.size() > 1, c.backupsStay) << c.fault;
  }
}

}  // namespace
