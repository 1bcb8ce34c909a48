#include "sys/ip_request.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sys/file.h"
#include "sys/strings.h"
#include "testing/test_support.h"

namespace {

using Command = std::vector<std::string>;

// A command and what must become of it.
struct Step {
  Step(Command c, IpSent e = IpSent::done) : command(std::move(c)), expected(e) {}
  Command command;
  IpSent expected;
};

// What the kernel shows of the link, its addresses, routes and rules, in
// full detail, as the bring-up's checks and the teardown see it.
constexpr char kShow[] =
    "{ ip -d link show dev korvelin; ip -d address show dev korvelin;"
    " ip -d -4 route show table all; ip -d -6 route show table all;"
    " ip -d -4 rule show; ip -d -6 rule show; } 2>&1 | sed 's/^[0-9]*: //'";

// In a network namespace of its own with a link named as the tunnel's, the
// commands carried out by the tool (`direct` false) or by the requests; the
// kernel's state afterwards goes to `shown`. The exit status is 0, or 100 +
// the index of a command that did not give `expected`.
int carryOut(const std::vector<Step>& steps, bool direct, const std::string& shown) {
  if (::unshare(CLONE_NEWNET) != 0) return 10;
  if (std::system("ip link set lo up && ip tuntap add korvelin mode tun") != 0) return 11;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (direct) {
      if (sendIpCommand(step.command) != step.expected) return 100 + static_cast<int>(i);
      continue;
    }
    std::string line = "ip";
    for (const auto& word : step.command) line += " " + word;
    if ((std::system((line + " 2> /dev/null").c_str()) == 0) != (step.expected == IpSent::done))
      return 100 + static_cast<int>(i);
  }
  return std::system((std::string(kShow) + " > " + shown).c_str()) == 0 ? 0 : 12;
}

// The state after `steps`, by the tool and by the requests.
std::pair<std::string, std::string> bothWays(const std::vector<Step>& steps, const char* name) {
  TempDir dir;
  EXPECT_EQ(runInChild([&] { return carryOut(steps, false, dir.file("tool")); }), 0) << name;
  EXPECT_EQ(runInChild([&] { return carryOut(steps, true, dir.file("sent")); }), 0) << name;
  return {readFile(dir.file("tool")).value_or("tool: none"),
          readFile(dir.file("sent")).value_or("sent: none")};
}

}  // namespace

// Each request must leave the kernel exactly as the tool's run does: a
// field of the header or an attribute that differs (the scope, the
// protocol, the table above 255, the inverted mark) shows in the detail.
TEST(IpRequest, LeavesTheKernelAsTheToolDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and ip";
  struct Case {
    const char* name;
    std::vector<Command> commands;
  } cases[] = {
      {"a full tunnel, dual stack",
       {{"address", "add", "10.64.0.2/32", "dev", "korvelin"},
        {"link", "set", "mtu", "1420", "up", "dev", "korvelin"},
        {"-6", "address", "add", "fd00:64::2/128", "dev", "korvelin"},
        {"-4", "route", "add", "default", "dev", "korvelin", "table", "51820"},
        {"-4", "rule", "add", "not", "fwmark", "51820", "table", "51820"},
        {"-4", "rule", "add", "table", "main", "suppress_prefixlength", "0"},
        {"-6", "route", "add", "default", "dev", "korvelin", "table", "51820"},
        {"-6", "rule", "add", "not", "fwmark", "51820", "table", "51820"},
        {"-6", "rule", "add", "table", "main", "suppress_prefixlength", "0"}}},
      {"the refusing defaults behind the link",
       {{"link", "set", "mtu", "1280", "up", "dev", "korvelin"},
        {"-4", "route", "add", "unreachable", "default", "metric", "4096", "table", "51820"},
        {"-6", "route", "add", "unreachable", "default", "metric", "4096", "table", "51820"}}},
      {"a partial tunnel",
       {{"address", "add", "10.64.0.2", "dev", "korvelin"},
        {"link", "set", "mtu", "1420", "up", "dev", "korvelin"},
        {"route", "replace", "203.0.113.0/24", "dev", "korvelin"},
        {"route", "replace", "198.51.100.7", "dev", "korvelin"},
        {"route", "replace", "0.0.0.0/0", "dev", "korvelin"},
        {"-6", "address", "add", "fd00:64::2/64", "dev", "korvelin"},
        {"-6", "route", "add", "2001:db8::/32", "dev", "korvelin"}}},
  };
  for (const auto& c : cases) {
    std::vector<Step> steps(c.commands.begin(), c.commands.end());
    auto [tool, sent] = bothWays(steps, c.name);
    EXPECT_EQ(sent, tool) << c.name;
  }
}

// What the kernel refuses changes nothing and is reported as refused, so
// that the tool runs and says why; copies of a rule are made and deleted
// one at a time, as by the tool. What is not one of the forms is left to
// the tool unsent.
TEST(IpRequest, RefusesAndLeavesUnsent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and ip";
  Command address{"address", "add", "10.64.0.2/32", "dev", "korvelin"};
  Command rule{"-4", "rule", "add", "not", "fwmark", "51820", "table", "51820"};
  Command unrule{"-4", "rule", "del", "not", "fwmark", "51820", "table", "51820"};
  Command suppress{"-6", "rule", "add", "table", "main", "suppress_prefixlength", "0"};
  Command unsuppress{"-6", "rule", "del", "table", "main", "suppress_prefixlength", "0"};
  auto [tool, sent] = bothWays({{address},
                                {address, IpSent::refused},
                                {rule},
                                {rule},
                                {unrule},
                                {suppress},
                                {suppress},
                                {unsuppress},
                                {unsuppress},
                                {unsuppress, IpSent::refused},
                                {{"route", "replace", "10.1.2.3/8", "dev", "korvelin"}, IpSent::refused},
                                {{"-6", "route", "add", "default", "dev", "korvelin0"}, IpSent::unsent}},
                               "refusals");
  EXPECT_EQ(sent, tool);
  struct Case {
    const char* name;
    Command command;
  } unsent[] = {
      {"another link's name", {"address", "add", "10.64.0.2/32", "dev", "korvelin0"}},
      {"a loopback address (host scope)", {"address", "add", "127.0.0.2/8", "dev", "korvelin"}},
      {"an address of the other family", {"-4", "address", "add", "fd00::2", "dev", "korvelin"}},
      {"an IPv4-mapped address", {"address", "add", "::ffff:10.0.0.1", "dev", "korvelin"}},
      {"a word the forms lack", {"address", "add", "10.64.0.2/32", "dev", "korvelin", "label", "x"}},
      {"a default without a family", {"route", "add", "default", "dev", "korvelin"}},
      {"a number in hexadecimal", {"link", "set", "mtu", "0x500", "up", "dev", "korvelin"}},
      {"a table by another name", {"-4", "rule", "add", "fwmark", "1", "table", "local"}},
      {"a rule without a selector", {"-4", "rule", "add", "table", "51820"}},
      {"a mark twice", {"-4", "rule", "add", "fwmark", "1", "fwmark", "2", "table", "51820"}},
      {"a route's deletion", {"-4", "route", "del", "default", "dev", "korvelin"}},
      {"nothing", {}},
  };
  // An ip of the administrator's first on the search path runs instead.
  TempDir dir;
  writeWithMode(dir, "ip", "#!/bin/sh\nexit 1\n", 0755);
  int standIn = runInChild([&] {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip tuntap add korvelin mode tun") != 0) return 10;
    ::setenv("PATH", (dir.path() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    return sendIpCommand(address) == IpSent::unsent ? 0 : 1;
  });
  EXPECT_EQ(standIn, 0) << "a stand-in ip first on the search path";
  for (const auto& c : unsent) {
    int status = runInChild([&] {
      if (::unshare(CLONE_NEWNET) != 0 || std::system("ip tuntap add korvelin mode tun") != 0)
        return 10;
      return sendIpCommand(c.command) == IpSent::unsent ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << c.name;
  }
}
