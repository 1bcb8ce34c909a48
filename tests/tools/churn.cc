// Processes that change under the watcher's scans, and the watcher's own
// full scan to compare with.
//
//   churn run STEP...   runs the steps in order, then stays until killed:
//     exec:NAME           execs the copy of this program named NAME (beside
//                         this one) with the remaining steps
//     uid:N               takes UID and GID N without an exec
//     fork                the child goes on with the remaining steps; the
//                         parent stays
//     sleep:MS            waits
//     exit                ends
//   churn burst N       forks N children that end at once: a stream of
//                       events that overflows a listener who does not read
//   churn missed LIST   the PIDs that a full scan of the watcher, with the
//                       rules of LIST, would capture now (matching processes
//                       outside the group), one a line; nothing moves
//
// Copied under a listed and an unlisted name, it runs every order of start,
// exec, UID change, fork and exit that a scenario spells out.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sys/path.h"
#include "watch/capture.h"
#include "testing/read_only_host.h"
#include "watch/host_system.h"

namespace {

[[noreturn]] void stay() {
  for (;;) ::pause();
}

std::string ownDir() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  return parentPath(std::string_view(self, static_cast<size_t>(n)));
}

[[noreturn]] void execAs(const std::string& name, char** rest) {
  std::string path = ownDir() + "/" + name;
  std::vector<char*> argv{path.data(), const_cast<char*>("run")};
  for (char** step = rest; *step; ++step) argv.push_back(*step);
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  std::perror(path.c_str());
  ::_exit(1);
}

[[noreturn]] void run(char** steps) {
  for (char** step = steps; *step; ++step) {
    std::string_view s = *step;
    if (s.starts_with("exec:")) execAs(std::string(s.substr(5)), step + 1);
    if (s.starts_with("uid:")) {
      auto id = static_cast<uid_t>(std::atoi(*step + 4));
      if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) std::perror("uid");
    } else if (s == "fork") {
      pid_t child = ::fork();
      if (child > 0) stay();
    } else if (s.starts_with("sleep:")) {
      ::usleep(static_cast<useconds_t>(std::atoi(*step + 6)) * 1000);
    } else if (s == "exit") {
      ::_exit(0);
    }
  }
  stay();
}

int burst(long count) {
  for (long i = 0; i < count; ++i) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
  return 0;
}

int missed(const std::string& list) {
  ReadOnlyHost host;
  auto rules = host.loadSplit(list);
  if (!rules) {
    std::fprintf(stderr, "%s\n", rules.error().message.c_str());
    return 1;
  }
  watcher w{.file = list, .rules = std::move(*rules), .sys = host};
  w.dir = host.splitDir();
  for (pid_t pid : host.processIDs())
    if (matches(w, pid) && host.procCgroup(pid) != kGroupPath) std::printf("%d\n", pid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run") run(argv + 2);
  if (mode == "burst" && argc == 3) return burst(std::atol(argv[2]));
  if (mode == "missed" && argc == 3) return missed(argv[2]);
  std::fprintf(stderr, "usage: %s run STEP... | burst N | missed LIST\n", argv[0]);
  return 2;
}
