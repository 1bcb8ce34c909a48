#pragma once

#include <sys/types.h>

#include <optional>

#include "sys/fd.h"
#include "sys/proc_facts.h"

/// A handle bound to one process (a pidfd). Signals sent through it after
/// the process has ended fail; they never reach a process that took over the PID.
class ProcessHandle {
 public:
  /// A handle on `pid`, or nothing when the process does not exist.
  static std::optional<ProcessHandle> open(pid_t pid);

  pid_t pid() const { return pid_; }
  /// The pidfd, to wait on: it polls readable once the process has ended.
  int fd() const { return fd_.get(); }
  /// Sends `sig`; false when it could not be delivered.
  bool signal(int sig) const;
  /// True until the process has ended. A pidfd turns readable at the exit, so
  /// an ended child of ours that nobody reaped yet does not count as running.
  bool alive() const;

 private:
  ProcessHandle(pid_t pid, Fd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_;
  Fd fd_;
};

/// The PID under which the pidfd's process runs, as this process's PID
/// namespace sees it; -1 once it has been reaped (a PID that may then name
/// another process) or when it cannot be told.
pid_t pidfdPid(int pidfd);

/// pidfd_open(2) and pidfd_send_signal(2); glibc's wrappers are not usable here.
int pidfdOpen(pid_t pid, unsigned flags);
int pidfdSignal(int pidfd, int sig, void* info, unsigned flags);

/// A handle on `pid` when its command line satisfies `recognise`. The handle
/// is taken before the command line is read and the process must still be
/// alive afterwards, so the line read was its own and not that of a process
/// that took the PID over in between.
template <class Recognise>
std::optional<ProcessHandle> openRecognised(pid_t pid, Recognise recognise);

template <class Recognise>
std::optional<ProcessHandle> openRecognised(pid_t pid, Recognise recognise) {
  if (pid <= 1) return std::nullopt;
  auto handle = ProcessHandle::open(pid);
  if (!handle) return std::nullopt;
  auto args = readCmdline(pid);
  if (!args || !recognise(*args) || !handle->alive()) return std::nullopt;
  return handle;
}
