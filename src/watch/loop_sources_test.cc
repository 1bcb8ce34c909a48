#include "watch/loop_sources.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>
#include <vector>

namespace {

// Each case runs in a thread of its own that blocks the signals and sends
// them to itself, so they stay pending for that thread alone and never reach
// the rest of the test program.
std::vector<int> takenInOrder(const std::vector<int>& sent) {
  std::vector<int> taken;
  std::thread([&] {
    auto source = SignalSource::open({SIGTERM, SIGINT, SIGHUP});
    if (!source) return;
    for (int sig : sent) ::pthread_kill(::pthread_self(), sig);
    while (auto sig = source->take()) taken.push_back(*sig);
  }).join();
  return taken;
}

TEST(SignalSource, StopsAreTakenBeforeAPendingReload) {
  struct Case {
    const char* fault;
    std::vector<int> sent;
    std::vector<int> want;
  };
  const Case cases[] = {
      {.fault = "the kernel's order (lowest number first) kept", .sent = {SIGHUP, SIGTERM},
       .want = {SIGTERM, SIGHUP}},
      {.fault = "SIGINT not taken before SIGHUP", .sent = {SIGHUP, SIGINT}, .want = {SIGINT, SIGHUP}},
      {.fault = "a reload after a stop served first", .sent = {SIGTERM, SIGHUP},
       .want = {SIGTERM, SIGHUP}},
      {.fault = "repeated reloads not merged", .sent = {SIGHUP, SIGHUP, SIGHUP}, .want = {SIGHUP}},
      {.fault = "a lone reload lost", .sent = {SIGHUP}, .want = {SIGHUP}},
      {.fault = "all three not taken, stops first", .sent = {SIGHUP, SIGINT, SIGTERM},
       .want = {SIGTERM, SIGINT, SIGHUP}},
      {.fault = "something taken when nothing is pending", .sent = {}, .want = {}},
  };
  for (const Case& c : cases) EXPECT_EQ(takenInOrder(c.sent), c.want) << c.fault;
}

TEST(SignalSource, RefusesMoreSignalsThanItOrders) {
  std::thread([] {
    EXPECT_FALSE(SignalSource::open({SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}));
  }).join();
}

}  // namespace
