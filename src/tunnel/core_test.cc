#include "tunnel/core.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sys/daemon.h"
#include "sys/file.h"
#include "sys/process.h"
#include "testing/test_support.h"

namespace {

bool listed(pid_t pid) {
  auto pids = corePIDs();
  return std::count(pids.begin(), pids.end(), pid) == 1;
}

// A shell that shows exactly `argv0 arg1 ...` on its command line: bash runs
// the script file named by arg1 (from `dir`) and keeps its argument 0. With
// `uid` it runs as that user; `script` is what it runs.
Child fakeProcess(const TempDir& dir, const std::string& argv0, const std::string& arg1,
                  std::optional<uid_t> uid = std::nullopt,
                  const std::string& script = "sleep 30; exit\n") {
  // sleep is not the script's last command, so bash cannot exec it in its
  // own place and keeps the crafted command line.
  dir.write(arg1, script);
  std::vector<std::string> argv;
  if (uid) {
    std::string id = std::to_string(*uid);
    argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  argv.insert(argv.end(), {"/bin/bash", "-c",
                           "cd " + dir.path() + " && exec -a '" + argv0 + "' /bin/bash " + arg1});
  auto child = Child::spawn(argv, {.out = Stream::null, .err = Stream::null});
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
  // Only root's processes count as cores.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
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

// Runs `stop` in a child with its own mount namespace and a private /run, so
// the host's core files are never touched; gives the child's exit status.
int inPrivateRun(const std::function<int()>& stop) {
  pid_t tester = fork();
  if (tester == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0)
      _exit(2);
    _exit(stop());
  }
  int status = 0;
  waitpid(tester, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What only looks like a core gets no signal, recorded in the PID file or
// not, and the stop does not wait for it: another user's process with the
// core's command line, and root's from another file than the recorded one.
// Each look-alike notes a SIGTERM in its own file.
TEST(Core, StopCoreSparesLookAlikes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /run and another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  auto noting = [&](const std::string& name) {
    return "trap 'echo TERM >> " + dir.file(name + ".signals") + "' TERM; " +
           "while :; do sleep 0.05; done; exit\n";
  };
  Child user = fakeProcess(dir, "/x/korvelin-core", "korvelin", 65534, noting("user"));
  Child other = fakeProcess(dir, "/y/korvelin-core", "korvelin", std::nullopt, noting("other"));
  struct stat sleep {};
  ASSERT_EQ(stat("/bin/sleep", &sleep), 0);
  int status = inPrivateRun([&] {
    (void)writeFile(kCorePidFile, std::to_string(user.pid()) + "\n", 0600);
    (void)writeFile(kCoreProgramFile, programRecordText({sleep.st_dev, sleep.st_ino}), 0600);
    stopCore();
    return access(kCoreProgramFile, F_OK) == 0 ? 3 : 0;
  });
  EXPECT_EQ(status, 0) << "the program record left behind";
  usleep(200000);  // a trap runs once the shell's sleep has ended
  for (const char* name : {"user", "other"})
    EXPECT_FALSE(readFile(dir.file(std::string(name) + ".signals"))) << name << " signalled";
  EXPECT_FALSE(user.waitUntil(Clock::now() + std::chrono::milliseconds(10)));
  EXPECT_FALSE(other.waitUntil(Clock::now() + std::chrono::milliseconds(10)));
}

// Runs stopCore with a private /run, so the host's core files are never
// touched. The program record names the fakes' bash: without one the stop
// would take any root core of the host for its own, the cores of tests
// that run beside this one included.
TEST(Core, StopCoreSignalsCoresAndSparesARecordedStranger) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /run";
  TempDir dir;
  Child core = fakeProcess(dir, "/x/korvelin-core", "korvelin");
  Child stranger = fakeProcess(dir, "/x/something-else", "korvelin");
  struct stat bash {};
  ASSERT_EQ(stat("/bin/bash", &bash), 0);
  int status = inPrivateRun([&] {
    (void)writeFile(kCorePidFile, " " + std::to_string(stranger.pid()) + " \n", 0600);
    (void)writeFile(kCoreProgramFile, programRecordText({bash.st_dev, bash.st_ino}), 0600);
    stopCore();
    return access(kCorePidFile, F_OK) == 0 ? 3 : 0;
  });
  EXPECT_EQ(status, 0);
  auto ended = core.waitUntil(Clock::now() + std::chrono::seconds(3));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_FALSE(stranger.waitUntil(Clock::now() + std::chrono::milliseconds(100)));
}

// The refusals name the path and the reason; a path that leads nowhere
// keeps the start error it gave before anything was checked.
TEST(Core, OpenCoreRefusesWhatRootMustNotRun) {
  TempDir dir;
  std::string inTmp = dir.write("korvelin-core", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"a program of another name", "/usr/bin/true",
       "недоверенное ядро /usr/bin/true: имя не korvelin-core"},
      {"a core under a directory everyone may write", inTmp,
       "недоверенное ядро " + inTmp + ": /tmp доступен на запись не только root"},
      {"a core that is not there", "/nonexistent/korvelin-core",
       "exec /nonexistent/korvelin-core: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto core = openCore(c.path);
    ASSERT_FALSE(core) << c.name;
    EXPECT_EQ(core.error().message, c.want) << c.name;
  }
}
