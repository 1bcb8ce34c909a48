#include "watch/exec_gate.h"

#include <fcntl.h>

#include <gtest/gtest.h>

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
