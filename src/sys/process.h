#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sys/clock.h"
#include "sys/error.h"
#include "sys/fd.h"

/// How a child's standard stream is connected. A socket (standard input
/// only) is one end of a SOCK_SEQPACKET pair whose other end the parent
/// keeps as `stdinPipe`.
enum class Stream { inherit, null, pipe, socket };

struct SpawnOptions {
  Stream in = Stream::null;
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
  bool errToOut = false;    ///< standard error joins the standard output pipe
  bool newSession = false;  ///< the child leads a session of its own (setsid)
  /// An open file to run (execveat) in place of looking argv[0] up; argv[0]
  /// stays the command line's first argument. Nothing can take the file's
  /// place between whatever checked the descriptor and the start.
  int program = -1;
  /// The child's working directory; this process's when empty.
  const char* workDir = nullptr;
  /// A descriptor the child gets as its descriptor 3; none when -1.
  int fd3 = -1;
};

/// How a child ended.
struct ExitStatus {
  bool exited = false;  ///< ended by exit; otherwise killed by `signal`
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  /// "exit status N" or "signal: <name>".
  std::string text() const;
};

/// A child process held through a pidfd. Unless released, the destructor
/// kills it and reaps it, so no path leaves a tool running behind the helper.
class Child {
 public:
  /// Starts argv[0] (looked up on PATH when it has no "/"), or the file that
  /// options.program holds, with the environment of this process.
  static Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  Fd& stdinPipe() { return in_; }
  const Fd& stdinPipe() const { return in_; }
  Fd& stdoutPipe() { return out_; }

  /// Waits until the child ends or `deadline` passes; the status once it ended.
  std::optional<ExitStatus> waitUntil(Clock::time_point deadline);
  /// Waits without limit.
  ExitStatus wait();
  /// SIGKILL through the pidfd; never reaches a process that took over the PID.
  void kill();
  /// Forgets the child: it is neither killed nor waited for and outlives this process.
  void release();

 private:
  Child() = default;
  pid_t pid_ = -1;
  Fd pidfd_;
  Fd in_;
  Fd out_;
  bool done_ = true;
};

/// What a captured run gave back.
struct Captured {
  ExitStatus status;
  std::string out;
  bool timedOut = false;
};

/// Runs argv with `input` on its standard input and its standard output (and,
/// with errToOut, its standard error) captured. With a deadline the child is
/// killed once it passes. Fails only when the child cannot be started.
Result<Captured> runCaptured(const std::vector<std::string>& argv, std::string_view input,
                             const SpawnOptions& options,
                             std::optional<Clock::time_point> deadline);

/// Looks `name` up on PATH like the shell does; the path found, or nothing.
std::optional<std::string> findExecutable(const std::string& name);
