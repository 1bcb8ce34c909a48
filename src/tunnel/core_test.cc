#include "tunnel/core.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "sys/process.h"
#include "testing/test_support.h"

namespace {

bool listed(pid_t pid) {
  auto pids = corePIDs();
  return std::count(pids.begin(), pids.end(), pid) == 1;
}

// A shell that shows exactly `argv0 arg1 ...` on its command line: bash runs
// the script file named by arg1 (from `dir`) and keeps its argument 0.
Child fakeProcess(const TempDir& dir, const std::string& argv0, const std::string& arg1) {
  // sleep is not the script's last command, so bash cannot exec it in its
  // own place and keeps the crafted command line.
  dir.write(arg1, "sleep 30; exit\n");
  auto child = Child::spawn(
      {"/bin/bash", "-c", "cd " + dir.path() + " && exec -a '" + argv0 + "' /bin/bash " + arg1},
      {.out = Stream::null, .err = Stream::null});
  EXPECT_TRUE(child);
  // Two execs of bash: on a loaded machine they can take well over a second.
  for (int i = 0; i < 1000; ++i) {
    auto args = readCmdline(child->pid());
    if (args && !args->empty() && (*args)[0] == argv0) break;
    usleep(10000);
  }
  return std::move(*child);
}

}  // namespace

TEST(Core, CommandLineRecognition) {
  struct Case {
    std::vector<std::string> args;
    bool core;
  } cases[] = {
      {{"/opt/vpn/korvelin-core", "korvelin"}, true},
      {{"korvelin-core", "korvelin", "--extra"}, true},
      {{"/x/korvelin-core2", "korvelin"}, false},
      {{"/x/korvelin-core", "korvelin0"}, false},
      {{"/x/korvelin-core"}, false},
      {{"/x/korvelin-core", "", "korvelin"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCoreCmdline(c.args), c.core) << c.args[0];
  EXPECT_EQ(splitCmdline(std::string("a\0\0b\0\0", 6)), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Core, RealProcessesAreRecognisedByTheirCommandLine) {
  TempDir dir;
  Child core = fakeProcess(dir, "/some/where/korvelin-core", "korvelin");
  Child lookalike = fakeProcess(dir, "/some/where/korvelin-core-old", "korvelin");
  EXPECT_TRUE(coreProcess(core.pid()));
  EXPECT_FALSE(coreProcess(lookalike.pid()));
  EXPECT_FALSE(coreProcess(1));
  EXPECT_FALSE(coreProcess(0));
  EXPECT_TRUE(listed(core.pid()));
  EXPECT_FALSE(listed(lookalike.pid()));
}

// Runs stopCore in a child with its own mount namespace and a private /run,
// so the host's core PID file is never touched.
TEST(Core, StopCoreSignalsCoresAndSparesARecordedStranger) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /run";
  TempDir dir;
  Child core = fakeProcess(dir, "/x/korvelin-core", "korvelin");
  Child stranger = fakeProcess(dir, "/x/something-else", "korvelin");
  pid_t tester = fork();
  if (tester == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0)
      _exit(2);
    FILE* f = fopen(kCorePidFile, "w");
    fprintf(f, " %d \n", stranger.pid());
    fclose(f);
    stopCore();
    _exit(access(kCorePidFile, F_OK) == 0 ? 3 : 0);
  }
  int status = 0;
  waitpid(tester, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto ended = core.waitUntil(Clock::now() + std::chrono::seconds(3));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_FALSE(stranger.waitUntil(Clock::now() + std::chrono::milliseconds(100)));
}
