#include "watch/gate/exec_gate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sys/pidfd.h"

using namespace std::chrono_literals;

namespace {

// The numbers of the descriptors, which the table hands back as it took them.
std::vector<int> numbers(const std::vector<Fd>& fds) {
  std::vector<int> out;
  for (const Fd& fd : fds) out.push_back(fd.get());
  return out;
}

}  // namespace

// The held execs go on by the watcher's answer for their process or by their
// deadline, whichever comes first, and each only once.
TEST(HeldExecs, LetGoByAnswerOrByDeadline) {
  const Clock::time_point t0{};
  int fd[4];
  HeldExecs held;
  EXPECT_EQ(held.next(), std::nullopt);
  const std::pair<pid_t, Clock::time_point> execs[] = {
      {500, t0 + 100ms}, {600, t0 + 110ms}, {500, t0 + 120ms} /* a second thread of 500 */,
      {700, t0 + 130ms}};
  for (int i = 0; i < 4; ++i) {
    Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    fd[i] = file.get();
    held.add(std::move(file), execs[i].first, execs[i].second);
  }
  EXPECT_EQ(held.next(), t0 + 100ms);
  EXPECT_EQ(numbers(held.take(500)), (std::vector<int>{fd[0], fd[2]}));
  EXPECT_EQ(numbers(held.take(500)), std::vector<int>{});
  EXPECT_EQ(held.next(), t0 + 110ms);
  EXPECT_EQ(numbers(held.takeDue(t0 + 109ms)), std::vector<int>{});
  EXPECT_EQ(numbers(held.takeDue(t0 + 130ms)), (std::vector<int>{fd[1], fd[3]}));
  EXPECT_EQ(held.size(), 0u);
  EXPECT_EQ(held.next(), std::nullopt);
}

// A hold crosses the socket with its deadline and the held process's pidfd,
// which still tells the process's PID after the trip, and -1 once the
// process has been reaped and its PID may name another.
TEST(GateMessages, HoldCarriesDeadlineAndPidfd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  Fd gate(pair[0]), watcher(pair[1]);
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  Fd pidfd(pidfdOpen(child, 0));
  ASSERT_TRUE(pidfd);
  const GateMessage hold{.kind = GateMessage::hold, .value = child, .flags = GateMessage::setID,
                         .until = 123456789};
  ASSERT_TRUE(sendGateMessage(gate.get(), hold, pidfd.get()));
  pidfd.reset();

  GateMessage got;
  Fd passed;
  ASSERT_EQ(receiveGateMessage(watcher.get(), got, passed), 1);
  EXPECT_EQ(got.kind, GateMessage::hold);
  EXPECT_EQ(got.value, child);
  EXPECT_EQ(got.flags, uint32_t{GateMessage::setID});
  EXPECT_EQ(got.until, 123456789);
  ASSERT_TRUE(passed);
  EXPECT_EQ(pidfdPid(passed.get()), child);
  EXPECT_EQ(receiveGateMessage(watcher.get(), got, passed), 0) << "nothing more waits";

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(pidfdPid(passed.get()), -1);
  gate.reset();
  EXPECT_EQ(receiveGateMessage(watcher.get(), got, passed), -1) << "the gate's end";
}
