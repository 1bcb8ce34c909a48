// Peak resident memory of one command, its own and with its children.
//
//   korvelin-peak-rss OUT COMMAND [ARGS...]
//
// Runs COMMAND and writes to the file OUT one line:
//   "own_kib A children_kib B status S"
// A is the command's own high-water mark (VmHWM), read from /proc while the
// command stands stopped at its exit: its memory is still mapped then, and
// nothing of its children is in it. B is the wait's ru_maxrss: the largest
// of the command and of every child it waited for (the tools it ran), which
// is what getrusage reports for it. S is its exit status (128 + signal when
// killed). The command's own streams pass through.

#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

long statusKib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Follows the traced command from its exec to its end; only its own main
// thread is traced, so its children run untouched.
int follow(pid_t pid, long& own, rusage& usage) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;  // the exec stop
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  for (;;) {
    if (wait4(pid, &status, 0, &usage) != pid) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    long pass = 0;
    if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8)) {
      own = statusKib(pid, "VmHWM");
    } else if (WSTOPSIG(status) != SIGTRAP) {
      pass = WSTOPSIG(status);  // a signal for the command: deliver it
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(pass));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  long own = -1;
  rusage usage{};
  int status = follow(pid, own, usage);
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "own_kib %ld children_kib %ld status %d\n", own, usage.ru_maxrss, status);
  std::fclose(out);
  return status < 0 ? 1 : status;
}
