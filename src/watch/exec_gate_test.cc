#include "watch/exec_gate.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// The held execs go on by the watcher's answer for their process or by their
// deadline, whichever comes first, and each only once.
TEST(HeldExecs, LetGoByAnswerOrByDeadline) {
  const Clock::time_point t0{};
  HeldExecs held;
  EXPECT_EQ(held.next(), std::nullopt);
  held.add(10, 500, t0 + 100ms);
  held.add(11, 600, t0 + 110ms);
  held.add(12, 500, t0 + 120ms);  // a second thread of 500 in an exec
  held.add(13, 700, t0 + 130ms);
  EXPECT_EQ(held.next(), t0 + 100ms);
  EXPECT_EQ(held.take(500), (std::vector<int>{10, 12}));
  EXPECT_EQ(held.take(500), std::vector<int>{});
  EXPECT_EQ(held.next(), t0 + 110ms);
  EXPECT_EQ(held.takeDue(t0 + 109ms), std::vector<int>{});
  EXPECT_EQ(held.takeDue(t0 + 130ms), (std::vector<int>{11, 13}));
  EXPECT_EQ(held.size(), 0u);
  EXPECT_EQ(held.next(), std::nullopt);
}
