#include "sys/rtnetlink.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "testing/test_support.h"

namespace {

bool ip(const std::string& command) {
  return std::system(("ip " + command + " 2> /dev/null").c_str()) == 0;
}

int tableRules(int family, uint32_t table) {
  auto rules = policyRules(family);
  if (!rules) return -1;
  return static_cast<int>(std::ranges::count_if(*rules, [&](auto& r) { return r.table == table; }));
}

// In a network namespace of its own, which has only the kernel's default
// rules: each look before and after the state it looks for is made. The
// exit status names the look that gave the wrong answer.
int lookInNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return 10;
  if (tableRules(AF_INET, 51820) != 0 || tableRules(AF_INET6, 51820) != 0) return 11;
  if (!ip("-4 rule add not fwmark 51820 table 51820")) return 12;
  if (!ip("-4 rule add not fwmark 51820 table 51820")) return 13;
  // A table above 255 is named by its attribute alone: a look by the header
  // would see table 252 and miss both copies.
  if (tableRules(AF_INET, 51820) != 2 || tableRules(AF_INET6, 51820) != 0) return 14;
  auto rules = policyRules(AF_INET);
  auto inverted = std::ranges::find_if(*rules, [](auto& r) { return r.table == 51820; });
  if (!inverted->invert || inverted->fwmark != 51820u) return 15;
  if (!ip("-4 rule add table main suppress_prefixlength 0")) return 16;
  rules = policyRules(AF_INET);
  if (std::ranges::none_of(*rules, [](auto& r) { return r.suppressPrefixLength == 0u; })) return 17;
  if (tableHasRoutes(AF_INET, 51820) != false) return 18;
  if (linkExists("korvelin") != false) return 19;
  if (!ip("link add korvelin type veth peer name korvelin-peer") || !ip("link set korvelin up")) return 20;
  if (linkExists("korvelin") != true) return 21;
  if (!ip("-4 route add unreachable default table 51820")) return 22;
  if (tableHasRoutes(AF_INET, 51820) != true || tableHasRoutes(AF_INET, 51821) != false) return 23;
  return 0;
}

}  // namespace

TEST(Rtnetlink, LooksSeeWhatTheTeardownDeletes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and ip";
  EXPECT_EQ(runInChild(lookInNamespace), 0);
}

// A message cut short or of another type is no rule: the look then counts
// fewer, and the teardown's loop ends at the failing run as without it.
TEST(Rtnetlink, TruncatedMessagesGiveNoRules) {
  EXPECT_TRUE(rulesIn("").empty());
  EXPECT_TRUE(rulesIn(std::string(10, '\xff')).empty());
  EXPECT_TRUE(routeTablesIn(std::string(16, '\0')).empty());
}
