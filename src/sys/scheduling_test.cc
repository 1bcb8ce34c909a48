#include "sys/scheduling.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

// The slice in ns from /proc/<path>/sched; nothing on kernels that do not
// show one (without custom slices or without scheduler debugging).
std::optional<long> sliceOf(const std::string& path) {
  std::ifstream sched(path + "/sched");
  for (std::string line; std::getline(sched, line);)
    if (line.starts_with("se.slice")) return std::stol(line.substr(line.find(':') + 1));
  return std::nullopt;
}

// Run in a thread of its own, so the test process keeps its scheduling.
TEST(Scheduling, ShortSliceForTheThreadAloneNotForWhatItStarts) {
  std::optional<long> own, child;
  bool asked = false;
  int niceBefore = 0, niceAfter = 0;
  std::thread([&] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 5), 0);
    niceBefore = ::getpriority(PRIO_PROCESS, 0);
    asked = preferShortSlices();
    niceAfter = ::getpriority(PRIO_PROCESS, 0);
    own = sliceOf("/proc/thread-self");
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      long slice = sliceOf("/proc/self").value_or(-1);
      (void)!::write(pipeFds[1], &slice, sizeof slice);
      ::_exit(0);
    }
    long slice = -1;
    (void)!::read(pipeFds[0], &slice, sizeof slice);
    ::waitpid(pid, nullptr, 0);
    if (slice >= 0) child = slice;
  }).join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(niceAfter, niceBefore) << "the nice value was changed";
  if (!own) GTEST_SKIP() << "this kernel shows no slice";
  if (*own != 100'000) GTEST_SKIP() << "this kernel has no custom slices (slice " << *own << ")";
  ASSERT_TRUE(child);
  EXPECT_NE(*child, 100'000) << "a child inherited the short slice";
}

}  // namespace
