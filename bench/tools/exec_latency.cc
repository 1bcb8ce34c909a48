// Exec-to-capture latency, seen from the captured program itself.
//
//   korvelin-exec-latency launch UID PROGRAM [main]
//                                              forks, drops to UID, stamps
//                                              the monotonic clock and execs
//                                              PROGRAM watch STAMP (or
//                                              PROGRAM main STAMP)
//   PROGRAM watch STAMP                        (a copy of this binary under a
//                                              listed name) prints
//                                              "MAIN_NS CAPTURED_NS FIRST": from
//                                              the stamp to main, and to the
//                                              first read of its own cgroup
//                                              that names the exclusion group
//                                              (-1 when not within 1 s); FIRST
//                                              is 1 when the very first read
//                                              did (its own cost, about 0.1 ms
//                                              on a slow machine, is in both)
//   PROGRAM main STAMP                         prints "MAIN_NS -1 0" at once,
//                                              for a program nothing captures
//
// From stamp to main is the baseline: the cost of the exec itself.

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

bool inGroup() {
  char buf[512];
  int fd = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  return std::strstr(buf, "korvelin-split") != nullptr;
}

int watch(const char* stamp, bool polls) {
  long long atMain = nowNs();
  long long start = std::atoll(stamp);
  long long captured = -1;
  int reads = 0;
  while (polls && nowNs() - atMain < 1000000000LL) {
    ++reads;
    if (inGroup()) {
      captured = nowNs() - start;
      break;
    }
  }
  std::printf("%lld %lld %d\n", atMain - start, captured, captured >= 0 && reads == 1 ? 1 : 0);
  return 0;
}

int launch(const char* uid, const char* program, const char* mode) {
  pid_t pid = fork();
  if (pid == 0) {
    auto id = static_cast<uid_t>(std::atoi(uid));
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(127);
    std::string stamp = std::to_string(nowNs());
    execl(program, program, mode, stamp.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "watch") return watch(argv[2], true);
  if (argc == 3 && std::string(argv[1]) == "main") return watch(argv[2], false);
  if (argc == 4 && std::string(argv[1]) == "launch") return launch(argv[2], argv[3], "watch");
  if (argc == 5 && std::string(argv[1]) == "launch" && std::string(argv[4]) == "main")
    return launch(argv[2], argv[3], "main");
  std::fprintf(stderr, "usage: %s launch UID PROGRAM [main] | watch STAMP | main STAMP\n", argv[0]);
  return 2;
}
