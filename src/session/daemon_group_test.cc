#include "session/daemon_group.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "sys/names.h"
#include "testing/test_support.h"

namespace {

// The properties of a StartTransientUnit call as busctl reads its arguments
// after the method name: signature, unit name, mode, then the a(sv) array
// (count, then name, variant signature and values each) and the a(sa(sv))
// of auxiliary units. Nothing when busctl would refuse the arguments or
// read them otherwise. Only the variant types the request uses are known.
struct Transient {
  std::string unit, mode;
  std::map<std::string, std::vector<std::string>> properties;
};

std::optional<Transient> readTransient(const std::vector<std::string>& args) {
  if (args.size() < 9 || args[5] != "ssa(sv)a(sa(sv))") return std::nullopt;
  Transient t{args[6], args[7], {}};
  size_t at = 8;
  auto next = [&]() -> std::optional<std::string> {
    if (at >= args.size()) return std::nullopt;
    return args[at++];
  };
  int count = std::stoi(*next());
  for (int i = 0; i < count; ++i) {
    auto name = next(), type = next();
    if (!name || !type) return std::nullopt;
    size_t values = *type == "s" || *type == "t" || *type == "b" ? 1 : 0;
    std::vector<std::string> got;
    if (*type == "au") {
      auto n = next();
      if (!n) return std::nullopt;
      values = static_cast<size_t>(std::stoi(*n));
    }
    for (size_t v = 0; v < values; ++v) {
      auto value = next();
      if (!value) return std::nullopt;
      got.push_back(*value);
    }
    if (values == 0 && *type != "au") return std::nullopt;
    t.properties[*name] = got;
  }
  if (next() != "0" || at != args.size()) return std::nullopt;
  return t;
}

TEST(DaemonGroup, ScopeRequestIsWhatBusctlReadsAsAScopeOfThisProcess) {
  auto request = scopeRequest(4242);
  ASSERT_EQ(request[0], "call");
  ASSERT_EQ(request[4], "StartTransientUnit");
  auto t = readTransient(request);
  ASSERT_TRUE(t) << "busctl would read other arguments than the request means";
  EXPECT_EQ(t->unit, kDaemonScope);
  EXPECT_EQ(t->mode, "fail");
  EXPECT_EQ(t->properties["PIDs"], std::vector<std::string>{"4242"});
  EXPECT_EQ(t->properties["Slice"], std::vector<std::string>{kDaemonSlice});
  // A scope left failed (its core killed) would keep the name taken from the next up.
  EXPECT_EQ(t->properties["CollectMode"], std::vector<std::string>{"inactive-or-failed"});
}

TEST(DaemonGroup, KnowsTheScopeByItsWholePath) {
  struct Case {
    const char* fault;
    std::string cgroupFile;
    bool in;
  } cases[] = {
      {.fault = "scope missed (unified)", .cgroupFile = "0::/system.slice/korvelin-tunnel.scope\n", .in = true},
      {.fault = "scope missed (hybrid)",
       .cgroupFile = "1:name=systemd:/system.slice/korvelin-tunnel.scope\n"
                     "0::/system.slice/korvelin-tunnel.scope\n",
       .in = true},
      {.fault = "scope missed (systemd without v2)",
       .cgroupFile = "2:memory:/\n1:name=systemd:/system.slice/korvelin-tunnel.scope\n",
       .in = true},
      {.fault = "a user's scope of that name taken",
       .cgroupFile = "0::/user.slice/user-1000.slice/user@1000.service/korvelin-tunnel.scope\n",
       .in = false},
      {.fault = "a group below the scope taken",
       .cgroupFile = "0::/system.slice/korvelin-tunnel.scope/sub\n",
       .in = false},
      {.fault = "a v1 controller's group taken for the scope",
       .cgroupFile = "4:memory:/system.slice/korvelin-tunnel.scope\n0::/user.slice\n",
       .in = false},
      {.fault = "the own group taken for the scope", .cgroupFile = "0::/korvelin-tunnel\n", .in = false},
      {.fault = "unreadable file taken", .cgroupFile = "", .in = false},
  };
  for (const Case& c : cases) EXPECT_EQ(inDaemonScope(c.cgroupFile), c.in) << c.fault;
}

TEST(DaemonGroup, SystemdRunsWhereItsRunDirectoryIs) {
  TempDir run;
  EXPECT_FALSE(systemdRuns(run.path())) << "no systemd directory";
  ::mkdir(run.file("systemd").c_str(), 0755);
  run.write("systemd/system", "");
  EXPECT_FALSE(systemdRuns(run.path())) << "a file in its place";
  ::unlink(run.file("systemd/system").c_str());
  ::mkdir(run.file("systemd/system").c_str(), 0755);
  EXPECT_TRUE(systemdRuns(run.path())) << "the directory systemd makes at boot";
}

}  // namespace
