#pragma once

// Helpers shared by the unit tests: scratch directories, files with a given
// mode, a PATH of fake tools, waiting on descriptors and forked children.

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sys/file.h"
#include "watch/queue.h"

/// A scratch directory for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/korvelin-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  /// Writes `content` to `name` inside the directory and gives its path.
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
    return file(name);
  }

 private:
  std::string path_;
};

/// Writes `content` to `name` in `dir` with exactly `mode`; gives its path.
inline std::string writeWithMode(const TempDir& dir, const std::string& name,
                                 std::string_view content, mode_t mode) {
  std::string path = dir.file(name);
  (void)writeFile(path, content, mode);
  ::chmod(path.c_str(), mode);
  return path;
}

/// `prefix`, the decimal `n` and `suffix`, as in "d7.example". Built by
/// appending: for "d" + std::to_string(n), which inserts in front of the
/// number, g++ 12 at -O3 reports an overlapping copy that cannot happen (a
/// false positive of its -Wrestrict).
inline std::string numbered(std::string_view prefix, int n, std::string_view suffix = "") {
  std::string text(prefix);
  text += std::to_string(n);
  text += suffix;
  return text;
}

/// Puts `dir` alone on PATH for the lifetime of the object, so that tools are
/// looked up among the fakes placed there.
class PathOverride {
 public:
  explicit PathOverride(const std::string& dir) {
    const char* old = ::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  std::string old_;
};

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
