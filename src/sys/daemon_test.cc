/*
 * Exercises the daemon functions against real processes and temporary files, with tables of
 * literal text for the parsers. Most process tests start a marked shell, note its PID, hand it to
 * the code under test and then reap it, so that the signal it died of tells what was done to it.
 * Since the started processes are children of this test, waitpid works on them even after their
 * Child has been moved away. Two tests give different results, or are skipped, depending on
 * whether they run as root.
 */
#include "sys/daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sys/file.h"
#include "sys/pidfd.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The stand-ins are shells whose third argument carries this mark, so that
// no other process of the machine, another run of these tests included, is
// ever recognised.
const std::string kMark = "# korvelin daemon test " + std::to_string(::getpid());

// The mark has to end the argument, which is why the script text puts it last.
bool isStandIn(const Args& args) { return args.size() >= 3 && args[2].ends_with(kMark); }

// A stand-in daemon that runs until it is signalled; with `ignoreTerm` only
// SIGKILL ends it.
Result<Child> standIn(bool ignoreTerm) {
  // The mark begins with "#", so bash takes it as a comment and the script runs unchanged while
  // its command line still shows it. The space after "done" is needed, as "#" starts a comment
  // only at the beginning of a word.
  std::string script = std::string(ignoreTerm ? "trap '' TERM; " : "") +
                       "while :; do sleep 0.05; done " + kMark;
  return spawnDaemon({"/bin/bash", "-c", script}, {.out = Stream::null, .err = Stream::null});
}

// True once the shell has run its trap: the SIGTERM bit of its ignored set.
bool ignoresTerm(pid_t pid) {
  // A process that is gone gives an empty text and so counts as not ignoring, which lets callers
  // poll without a separate error path.
  auto status = readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  size_t at = status.find("SigIgn:\t");
  if (at == std::string::npos) return false;
  // The label with its tab is 8 characters long, and the mask after it is 16 hex digits. Signal n
  // has bit n - 1: SIGTERM is 15, so a mask of 0000000000004000 shifted right by 14 gives 1.
  uint64_t ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return (ignored >> (SIGTERM - 1)) & 1;
}

// Reaps a child of this test that was released: it was ours all along.
int reapedSignal(pid_t pid) {
  // Stays 0 if waitpid fails, which then reads like a normal exit: the result is 0 and matches no
  // expected signal.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(Daemon, PidFileText) {
  // Text that is no usable PID gives 0, which is never the PID of a process to signal.
  struct Case {
    const char* fault;
    std::string text;
    pid_t pid;
  } cases[] = {
      {.fault = "plain PID misread", .text = "1234\n", .pid = 1234},
      {.fault = "blanks not trimmed", .text = " \t1234 \n\n", .pid = 1234},
      {.fault = "garbage not 0", .text = "12a\n", .pid = 0},
      {.fault = "empty file not 0", .text = "", .pid = 0},
      {.fault = "out of range not 0", .text = "99999999999999\n", .pid = 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePidFile(c.text), c.pid) << c.fault;
  TempDir dir;
  EXPECT_EQ(recordedPID(dir.file("missing.pid")), 0) << "a missing file not 0";
}

TEST(Daemon, StartShowsTheCommandLineAndRecordsThePid) {
  TempDir dir;
  auto daemon = standIn(false);
  ASSERT_TRUE(daemon);
  // Taken now, because the Child is moved into recordDaemon below.
  pid_t pid = daemon->pid();
  // Between fork and exec a child still shows the command line of this test, so the mark is
  // visible only if spawnDaemon waited for the exec.
  EXPECT_TRUE(isStandIn(readCmdline(pid).value_or(Args{}))) << "returned before the exec showed";
  ASSERT_TRUE(recordDaemon(std::move(*daemon), dir.file("d.pid"), Unrecorded::kill));
  EXPECT_EQ(readFile(dir.file("d.pid")).value_or(""), std::to_string(pid) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("d.pid").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-ID and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(daemonPIDs(dir.file("d.pid"), isStandIn), std::vector<pid_t>{pid});
  stopRecognised({pid}, isStandIn, 2s);
  EXPECT_EQ(reapedSignal(pid), SIGTERM);
}

TEST(Daemon, AnUnrecordedDaemonIsKilledOrKept) {
  struct Case {
    const char* fault;
    Unrecorded unrecorded;
    bool running;
  } cases[] = {
      {.fault = "kept although it could not be recorded", .unrecorded = Unrecorded::kill,
       .running = false},
      {.fault = "killed although it was to be kept", .unrecorded = Unrecorded::keep,
       .running = true},
  };
  for (const Case& c : cases) {
    auto daemon = standIn(false);
    ASSERT_TRUE(daemon);
    pid_t pid = daemon->pid();
    // The directory does not exist, so the PID file cannot be written and the failure is certain,
    // for root too.
    EXPECT_FALSE(recordDaemon(std::move(*daemon), "/nonexistent/dir/d.pid", c.unrecorded));
    if (c.running) {
      ::usleep(100000);
      // With WNOHANG, 0 means that the child exists and has not ended. The pause before it gives a
      // wrongly sent signal time to act.
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << c.fault;
      stopRecognised({pid}, isStandIn, 2s);
    }
    // A kept daemon dies of the SIGTERM sent just above; one that was to be killed already has its
    // SIGKILL from recordDaemon.
    EXPECT_EQ(reapedSignal(pid), c.running ? SIGTERM : SIGKILL) << c.fault;
  }
}

TEST(Daemon, StopEscalatesToKillAfterTheLimitAndSparesStrangers) {
  auto stubborn = standIn(true);
  ASSERT_TRUE(stubborn);
  // Waits up to 200 times 5 ms, one second, for the trap. A SIGTERM that came before it would end
  // the shell at once and the escalation would not be tested.
  for (int i = 0; i < 200 && !ignoresTerm(stubborn->pid()); ++i) ::usleep(5000);
  // Carries no mark, so isStandIn refuses it.
  auto stranger = Child::spawn({"/bin/bash", "-c", "sleep 30"}, {});
  ASSERT_TRUE(stranger);
  auto started = Clock::now();
  // PIDs 1 and 0 are in the list as hazards: 1 is init, and kill() with 0 would signal the whole
  // process group of the caller, this test included.
  stopRecognised({stubborn->pid(), stranger->pid(), 1, 0}, isStandIn, 300ms);
  EXPECT_GE(Clock::now() - started, 300ms) << "SIGKILL before the limit";
  EXPECT_EQ(stubborn->wait().signal, SIGKILL);
  EXPECT_FALSE(stranger->waitUntil(Clock::now() + 100ms)) << "an unrecognised process was signalled";
}

TEST(Daemon, SameExecutable) {
  const ExecutableFile self{.device = 8, .inode = 100, .link = "/usr/sbin/korvelin-helper"};
  // Device and inode together identify a file, whatever its name. The exception is a replaced
  // program: Linux adds " (deleted)" to the link of a running file that was unlinked, so inode 99
  // matches inode 100 when its link without that suffix equals the path of self. Without the
  // suffix the same path is not enough.
  struct Case {
    const char* fault;
    ExecutableFile other;
    bool want;
  } cases[] = {
      {.fault = "the same file refused", .other = self, .want = true},
      {.fault = "the same file under another name refused",
       .other = {.device = 8, .inode = 100, .link = "/sbin/korvelin-helper"}, .want = true},
      {.fault = "another file taken",
       .other = {.device = 8, .inode = 101, .link = "/tmp/korvelin-helper"}, .want = false},
      {.fault = "another file at the same path taken, not marked deleted",
       .other = {.device = 8, .inode = 101, .link = "/usr/sbin/korvelin-helper"}, .want = false},
      {.fault = "the same inode number on another device taken",
       .other = {.device = 9, .inode = 100, .link = "/mnt/korvelin-helper"}, .want = false},
      {.fault = "the file an upgrade replaced refused",
       .other = {.device = 8, .inode = 99, .link = "/usr/sbin/korvelin-helper (deleted)"},
       .want = true},
      {.fault = "another deleted file taken",
       .other = {.device = 8, .inode = 99, .link = "/tmp/korvelin-helper (deleted)"}, .want = false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameExecutable(self, c.other), c.want) << c.fault;
}

// A forked copy of this test runs this program as this test's user; another
// program never counts.
TEST(Daemon, RunsThisProgramAsRoot) {
  pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  // The copy never execs, so it goes on running the file of this test. _exit would end it without
  // running the exit handlers inherited from the parent.
  if (copy == 0) {
    ::pause();
    ::_exit(0);
  }
  auto other = Child::spawn({"/bin/sleep", "30"}, {});
  ASSERT_TRUE(other);
  // The copy has the user of this test, so the expected answer follows from who runs it.
  bool root = ::getuid() == 0;
  EXPECT_EQ(runsThisProgramAsRoot(copy), root) << "this program as root not recognised";
  EXPECT_FALSE(runsThisProgramAsRoot(other->pid())) << "another program taken";
  EXPECT_FALSE(runsThisProgramAsRoot(0)) << "no process taken";
  ::kill(copy, SIGKILL);
  // Also reaps the copy, which would otherwise stay a zombie.
  EXPECT_EQ(reapedSignal(copy), SIGKILL);
}

TEST(Daemon, RootUIDs) {
  // The Uid line holds the real, effective, saved and file system UIDs in that order. The first
  // two must both be 0: "1000 0" is a user's set-user-ID program and "0 1000" is root that gave up
  // its rights.
  struct Case {
    const char* fault;
    std::string status;
    bool root;
  } cases[] = {
      {.fault = "root refused", .status = "Name:\tx\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", .root = true},
      {.fault = "a user taken", .status = "Uid:\t1000\t1000\t1000\t1000\n", .root = false},
      {.fault = "a set-user-ID program of a user taken (effective root only)",
       .status = "Uid:\t1000\t0\t0\t0\n", .root = false},
      {.fault = "root that gave up its effective UID taken",
       .status = "Uid:\t0\t1000\t0\t0\n", .root = false},
      {.fault = "a real UID alone taken", .status = "Uid:\t0\n", .root = false},
      {.fault = "a Gid line of 0 taken", .status = "Uid:\t1000\t1000\nGid:\t0\t0\n", .root = false},
      {.fault = "an empty status taken", .status = "", .root = false},
  };
  for (const Case& c : cases) EXPECT_EQ(rootUIDs(c.status), c.root) << c.fault;
}

TEST(Daemon, ProgramRecordText) {
  // The largest 64-bit value, 2^64 - 1; a parser using a signed or narrower type would not bring
  // it back.
  const FileId big{.device = 2049, .inode = 18446744073709551615ull};
  EXPECT_EQ(programRecordText({.device = 2049, .inode = 131}), "2049 131\n");
  EXPECT_EQ(parseProgramRecord(programRecordText(big)), big) << "the high inode bits of overlayfs lost";
  // Only the exact form that programRecordText writes is accepted. 18446744073709551616 is 2^64
  // and would wrap to 0, and without the final newline "2049 131" could be the start of a longer
  // inode number.
  struct Case {
    const char* fault;
    std::string text;
  } garbled[] = {
      {.fault = "an empty record taken", .text = ""},
      {.fault = "an inode alone taken", .text = "131\n"},
      {.fault = "a third field taken", .text = "2049 131 7\n"},
      {.fault = "a sign taken", .text = "-1 131\n"},
      {.fault = "a number too large wrapped", .text = "2049 18446744073709551616\n"},
      {.fault = "another form than written taken", .text = "2049  0131\n"},
      {.fault = "a cut record taken", .text = "2049 131"},
  };
  for (const Case& c : garbled) EXPECT_FALSE(parseProgramRecord(c.text)) << c.fault;
  TempDir dir;
  EXPECT_FALSE(recordedProgram(dir.file("missing"))) << "a missing record taken";
}

// The record names the file the process runs, followed through links, and
// only root's processes from that file count; without a record, root's from
// any file.
TEST(Daemon, RecordedProgramRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  TempDir dir;
  // Starting root's process through a link shows whether the record holds the file itself rather
  // than the name used.
  ASSERT_EQ(::symlink("/bin/sleep", dir.file("linked-sleep").c_str()), 0);
  auto root = Child::spawn({dir.file("linked-sleep"), "30"}, {});
  auto user = Child::spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "/bin/sleep", "30"},
                           {});
  // The "; exit" keeps bash running as the process. With a single command bash may exec it, and
  // this would be a process of the recorded file too.
  auto other = Child::spawn({"/bin/bash", "-c", "sleep 30; exit"}, {});
  ASSERT_TRUE(root && user && other);
  // setpriv changes the user first and then execs sleep; until that exec, the process runs another
  // file and would be refused for the wrong reason.
  for (int i = 0; i < 200 && procExe(user->pid()) != procExe(root->pid()); ++i) ::usleep(5000);
  ASSERT_TRUE(recordProgram(root->pid(), dir.file("core.program")));
  auto program = recordedProgram(dir.file("core.program"));
  ASSERT_TRUE(program);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("core.program").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Each refusal with a record differs from the accepted case in one point, either the user or the
  // file. With std::nullopt the file no longer matters but the user still does.
  struct Case {
    const char* fault;
    pid_t pid;
    Runner runner;
    bool want;
  } cases[] = {
      {.fault = "root's process of the recorded file refused", .pid = root->pid(),
       .runner = Runner::root(program), .want = true},
      {.fault = "a user's process of the recorded file taken", .pid = user->pid(),
       .runner = Runner::root(program), .want = false},
      {.fault = "root's process of another file taken", .pid = other->pid(),
       .runner = Runner::root(program), .want = false},
      {.fault = "without a record, root's process of another file refused", .pid = other->pid(),
       .runner = Runner::root(std::nullopt), .want = true},
      {.fault = "without a record, a user's process taken", .pid = user->pid(),
       .runner = Runner::root(std::nullopt), .want = false},
      {.fault = "a process that is gone taken", .pid = 0, .runner = Runner::root(std::nullopt),
       .want = false},
  };
  for (const Case& c : cases) EXPECT_EQ(runsAs(c.pid, c.runner), c.want) << c.fault;
}

}  // namespace
