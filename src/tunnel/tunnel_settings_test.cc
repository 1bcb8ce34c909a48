#include "tunnel/tunnel_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

profile withPeer(const std::string& allowed, const std::string& mtu, std::vector<std::string> dns) {
  profile p;
  p.address = "10.66.0.2/32";
  p.mtu = mtu;
  p.dns = std::move(dns);
  p.peer["allowedips"] = allowed;
  return p;
}

// What every consumer reads from the settings: a wrong field sends the guard,
// the routing or the takeover down the wrong branch.
TEST(TunnelSettings, ReadsWhatTheBringUpNeedsOnce) {
  struct Case {
    const char* fault;
    profile p;
    bool full;
    bool allIPv6;
    std::string mtu;
    std::vector<std::string> allowed;
    std::vector<std::string> servers;
    std::vector<std::string> domains;
  } cases[] = {
      {"a full tunnel read as partial gets no guard",
       withPeer("0.0.0.0/0", "", {}), true, false, "1280", {"0.0.0.0/0"}, {}, {}},
      {"a prefix that only contains 0.0.0.0/0 makes no full tunnel",
       withPeer(" 10.0.0.0/8 , 0.0.0.0/1", "1420", {}), false, false, "1420",
       {"10.0.0.0/8", "0.0.0.0/1"}, {}, {}},
      {"::/0 missed leaves the host's IPv6 beside the tunnel",
       withPeer("203.0.113.0/24, ::/0", "", {}), false, true, "1280", {"203.0.113.0/24", "::/0"},
       {}, {}},
      {"a search domain taken for a server ends in the guard's text",
       withPeer("0.0.0.0/0,::/0", "", {"corp.example", "10.0.0.53"}), true, true, "1280",
       {"0.0.0.0/0", "::/0"}, {"10.0.0.53"}, {"corp.example"}},
  };
  for (const auto& c : cases) {
    TunnelSettings t = readTunnel(c.p);
    EXPECT_EQ(t.full, c.full) << c.fault;
    EXPECT_EQ(t.allIPv6, c.allIPv6) << c.fault;
    EXPECT_EQ(t.mtu, c.mtu) << c.fault;
    EXPECT_EQ(t.allowed, c.allowed) << c.fault;
    EXPECT_EQ(t.servers, c.servers) << c.fault;
    EXPECT_EQ(t.domains, c.domains) << c.fault;
    EXPECT_EQ(t.address, "10.66.0.2/32") << c.fault;
  }
}

}  // namespace
