#include "sys/process_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
