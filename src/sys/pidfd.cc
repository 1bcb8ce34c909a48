/*
 * Wraps the two pidfd system calls and builds ProcessHandle on them, which holds its descriptor in
 * an Fd; pidfdPid goes the other way, from descriptor to PID, through the "Pid:" line in fdinfo.
 */
#include "sys/pidfd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "sys/file.h"
#include "sys/strings.h"

int pidfdOpen(pid_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

int pidfdSignal(int pidfd, int sig, void* info, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

pid_t pidfdPid(int pidfd) {
  auto info = readFile("/proc/self/fdinfo/" + std::to_string(pidfd));
  if (!info) return -1;
  for (std::string_view line : splitAll(*info, '\n')) {
    if (!line.starts_with("Pid:")) continue;
    auto f = fields(line);
    auto pid = f.size() == 2 ? parseInt(f[1]) : std::nullopt;
    // The kernel writes 0 for a process outside this PID namespace and -1 for a reaped one; both
    // come back as -1.
    return pid && *pid > 0 ? static_cast<pid_t>(*pid) : -1;
  }
  return -1;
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
  // With a timeout of 0 poll only looks: 0 means no exit yet, while an error (-1) also counts as
  // not alive.
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}
