#include "sys/pidfd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>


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
