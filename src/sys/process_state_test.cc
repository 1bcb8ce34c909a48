#include "sys/process_state.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr rlim_t kInf = RLIM_INFINITY;

TEST(ProcessState, RaisesALimitOnlyAsFarAsItsFloor) {
  struct Case {
    const char* fault;
    rlimit now;
    rlim_t floor;
    std::optional<rlimit> want;
  } cases[] = {
      {.fault = "file-size limit of 0 kept", .now = {0, 0}, .floor = kInf, .want = rlimit{kInf, kInf}},
      {.fault = "soft limit under an open hard one kept",
       .now = {0, kInf}, .floor = kInf, .want = rlimit{kInf, kInf}},
      {.fault = "unlimited touched", .now = {kInf, kInf}, .floor = kInf, .want = std::nullopt},
      {.fault = "few descriptors kept", .now = {16, 16}, .floor = 1024, .want = rlimit{1024, 1024}},
      {.fault = "hard limit lowered", .now = {16, 4096}, .floor = 1024, .want = rlimit{1024, 4096}},
      {.fault = "more than enough lowered", .now = {8192, 8192}, .floor = 1024,
       .want = std::nullopt},
      {.fault = "exact floor touched", .now = {1024, 1024}, .floor = 1024, .want = std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = raisedLimit(c.now, c.floor);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.fault;
    if (!got) continue;
    EXPECT_EQ(got->rlim_cur, c.want->rlim_cur) << c.fault;
    EXPECT_EQ(got->rlim_max, c.want->rlim_max) << c.fault;
  }
}

// In a child: the caller's low file-size limit (soft and hard) and closed
// umask give way to the helper's own, or to the one-line error where the
// hard limit cannot be raised.
void lowerThenClean(bool hardToo) {
  rlimit low{.rlim_cur = 4096, .rlim_max = hardToo ? 4096 : kInf};
  if (::setrlimit(RLIMIT_FSIZE, &low) != 0) std::_Exit(3);
  ::umask(077);
  auto cleaned = cleanProcessState();
  rlimit now{};
  ::getrlimit(RLIMIT_FSIZE, &now);
  mode_t mask = ::umask(0);
  if (cleaned) {
    std::fprintf(stderr, "fsize %s umask %03o\n", now.rlim_cur == kInf ? "unlimited" : "limited", mask);
  } else {
    std::fprintf(stderr, "%s\n", cleaned.error().message.c_str());
  }
  std::_Exit(0);
}

// Raising a hard limit takes CAP_SYS_RESOURCE, which root in a container may lack.
bool canRaiseHardLimits() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) >> 24) & 1;
  return false;
}

TEST(ProcessState, CleansWhatTheCallerLeft) {
  EXPECT_EXIT(lowerThenClean(false), testing::ExitedWithCode(0), "fsize unlimited umask 022")
      << "a soft limit under an open hard one kept";
  if (canRaiseHardLimits()) {
    EXPECT_EXIT(lowerThenClean(true), testing::ExitedWithCode(0), "fsize unlimited umask 022");
  } else {
    EXPECT_EXIT(lowerThenClean(true), testing::ExitedWithCode(0),
                "не удалось поднять ограничение RLIMIT_FSIZE: Operation not permitted");
  }
}

TEST(ProcessState, CpuList) {
  using Cpus = std::vector<int>;
  struct Case {
    const char* fault;
    std::string_view text;
    std::optional<Cpus> want;
  } cases[] = {
      {.fault = "one CPU misread", .text = "0\n", .want = Cpus{0}},
      {.fault = "a range not expanded", .text = "0-3\n", .want = Cpus{0, 1, 2, 3}},
      {.fault = "ranges and singles not joined", .text = "0-1,4,6-7", .want = Cpus{0, 1, 4, 6, 7}},
      {.fault = "empty text taken", .text = "", .want = std::nullopt},
      {.fault = "a reversed range taken", .text = "3-1", .want = std::nullopt},
      {.fault = "a sign taken", .text = "-1", .want = std::nullopt},
      {.fault = "an open range taken", .text = "2-", .want = std::nullopt},
      {.fault = "an empty item taken", .text = "0,,2", .want = std::nullopt},
      {.fault = "blanks taken", .text = "0, 1", .want = std::nullopt},
      {.fault = "a CPU listed twice taken", .text = "0-2,2", .want = std::nullopt},
      {.fault = "a giant range allocated", .text = "0-99999999", .want = std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCpuList(c.text), c.want) << c.fault;
}

// In a child: the caller's nice value, single CPU, OOM score and a
// sigpending limit of 0 (soft, under an open hard one) give way to the
// helper's own. `usable` CPUs, at least, must be in reach again.
void lowerSchedulingThenClean(int usable) {
  rlimit noSignals{};
  ::getrlimit(RLIMIT_SIGPENDING, &noSignals);
  noSignals.rlim_cur = 0;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (::setrlimit(RLIMIT_SIGPENDING, &noSignals) != 0 || ::setpriority(PRIO_PROCESS, 0, 10) != 0 ||
      ::sched_setaffinity(0, sizeof one, &one) != 0)
    std::_Exit(3);
  std::ofstream("/proc/self/oom_score_adj") << "500\n";
  auto cleaned = cleanProcessState();
  rlimit pending{};
  ::getrlimit(RLIMIT_SIGPENDING, &pending);
  cpu_set_t now;
  ::sched_getaffinity(0, sizeof now, &now);
  std::ifstream oom("/proc/self/oom_score_adj");
  int score = -1;
  oom >> score;
  std::string cpus = CPU_COUNT(&now) >= usable ? "all" : std::to_string(CPU_COUNT(&now));
  std::fprintf(stderr, "%s sigpending %s nice %d cpus %s oom %d\n", cleaned ? "cleaned" : "failed",
               pending.rlim_cur >= 1024 ? "enough" : "short", ::getpriority(PRIO_PROCESS, 0),
               cpus.c_str(), score);
  std::_Exit(0);
}

// The CPUs this test may use: the online ones, less what a cpuset withholds
// (or fewer, when the test itself runs pinned).
int usableCpus() {
  cpu_set_t mine;
  return ::sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : -1;
}

TEST(ProcessState, ResetsTheCallersScheduling) {
  // Taking a nice value back down takes CAP_SYS_NICE.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EXIT(lowerSchedulingThenClean(usableCpus()), testing::ExitedWithCode(0),
              "cleaned sigpending enough nice 0 cpus all oom 0");
}

}  // namespace
