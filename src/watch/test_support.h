#pragma once

// Helpers shared by the watcher's tests.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "watch/queue.h"

/// True when `fd` polls readable within `timeoutMs`.
inline bool readable(int fd, int timeoutMs) {
  pollfd p{.fd = fd, .events = POLLIN};
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

/// The next element once the queue signals one within `timeoutMs`.
template <class T>
std::optional<T> popWithin(BoundedQueue<T>& queue, int timeoutMs) {
  if (!readable(queue.fd(), timeoutMs)) return std::nullopt;
  return queue.tryPop();
}

/// Runs `body` in a forked child and returns its exit status (-1 when it did
/// not exit). Kernel state the child creates (a network namespace, reader
/// threads blocked in a receive) ends with it.
inline int runInChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
