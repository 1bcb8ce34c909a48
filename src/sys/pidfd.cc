#include "sys/pidfd.h"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sys/file.h"
#include "sys/strings.h"

int pidfdOpen(pid_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

int pidfdSignal(int pidfd, int sig, void* info, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
  int fd = pidfdOpen(pid, 0);
  if (fd < 0) return std::nullopt;
  return ProcessHandle(pid, Fd(fd));
}

bool ProcessHandle::signal(int sig) const {
  return pidfdSignal(fd_.get(), sig, nullptr, 0) == 0;
}

bool ProcessHandle::alive() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void awaitCmdline(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    auto args = readCmdline(pid);
    if (!args || !args->front().empty()) return;
    ::usleep(1000);
  }
}

std::vector<std::string> splitCmdline(std::string content) {
  while (!content.empty() && content.back() == '\0') content.pop_back();
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    size_t nul = content.find('\0', start);
    args.push_back(content.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  return args;
}

std::optional<std::vector<std::string>> readCmdline(pid_t pid) {
  auto content = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!content) return std::nullopt;
  return splitCmdline(std::move(*content));
}

std::vector<pid_t> processIDs() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  // readdir ends with nothing on a failure as at the end: what was listed stands.
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (auto pid = parseInt(entry->d_name)) pids.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(proc);
  return pids;
}
