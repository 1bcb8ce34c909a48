#include "split/split_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "sys/daemon.h"
#include "sys/pidfd.h"
#include "sys/process.h"
#include "testing/test_support.h"

namespace {

using Args = std::vector<std::string>;

TEST(SplitControl, RecognisesTheWatchersCommandLine) {
  struct Case {
    const char* fault;
    Args args;
    bool want;
  } cases[] = {
      {.fault = "installed watcher missed",
       .args = {"/usr/sbin/korvelin-helper", "split-watch", "/l.json"},
       .want = true},
      {.fault = "bare program name missed",
       .args = {"korvelin-helper", "split-watch"},
       .want = true},
      {.fault = "other action taken",
       .args = {"/usr/sbin/korvelin-helper", "up", "a", "b"},
       .want = false},
      {.fault = "other program taken",
       .args = {"/usr/bin/korvelin-helper2", "split-watch"},
       .want = false},
      {.fault = "name as a directory taken",
       .args = {"/korvelin-helper/sh", "split-watch"},
       .want = false},
      {.fault = "one argument taken", .args = {"korvelin-helper"}, .want = false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWatcherCommand(c.args), c.want) << c.fault;
}

// A stand-in for the watcher with its command line: xargs, started through a
// link named korvelin-helper, waits for the end of its input before it runs
// anything, so with the input kept open it sits still whatever its arguments.
struct StandIn {
  TempDir dir;
  std::optional<Child> child;
  StandIn() {
    std::string program = dir.file("korvelin-helper");
    EXPECT_EQ(::symlink("/usr/bin/xargs", program.c_str()), 0);
    auto spawned = Child::spawn({program, "split-watch", "/tmp/list.json"}, {.in = Stream::pipe});
    EXPECT_TRUE(spawned);
    if (!spawned) return;
    child.emplace(std::move(*spawned));
    // The spawner returns while the new image is still being set up, and
    // until then the command line reads empty.
    for (int i = 0; i < 500 && readCmdline(child->pid()).value_or(Args{}).size() < 3; ++i)
      ::usleep(10000);
  }
  std::string pidFile(const std::string& text) {
    return writeWithMode(dir, "split.pid", text, 0600);
  }
};

// The stand-in shows the watcher's command line but runs another program:
// anyone can start such a process, and a PID file that names it names no
// watcher (a PID taken over after the watcher ended, say).
TEST(SplitControl, APidFileNamingAnImpostorNamesNoWatcher) {
  StandIn impostor;
  ASSERT_TRUE(impostor.child);
  ASSERT_TRUE(isWatcherCommand(readCmdline(impostor.child->pid()).value_or(Args{})));
  EXPECT_FALSE(watcherProcess(impostor.pidFile(std::to_string(impostor.child->pid()) + "\n")));
}

TEST(SplitControl, IgnoresAPidFileThatNamesNoWatcher) {
  TempDir dir;
  for (std::string text : {std::string("1\n"), std::string("0"), std::string("x"),
                           std::to_string(::getpid()) + "\n", std::string("1073741823\n")}) {
    EXPECT_FALSE(watcherProcess(writeWithMode(dir, "split.pid", text, 0600))) << text;
  }
  EXPECT_FALSE(watcherProcess(dir.file("none.pid")));
}

TEST(SplitControl, StopSendsTermFirst) {
  StandIn watcher;
  ASSERT_TRUE(watcher.child);
  stopRecognised({watcher.child->pid()}, isWatcherCommand, std::chrono::seconds(2));
  ExitStatus status = watcher.child->wait();
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.signal, SIGTERM);
}

}  // namespace
