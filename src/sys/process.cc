#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/pidfd.h"
#include "sys/strings.h"

extern char** environ;

std::string ExitStatus::text() const {
  if (exited) return "exit status " + std::to_string(code);
  // sigabbrev_np leaves out the "SIG" prefix and gives null for an unknown number, so 9 becomes
  // "signal: SIGKILL" and an unknown one stays numeric.
  const char* name = sigabbrev_np(signal);
  return std::string("signal: ") + (name ? std::string("SIG") + name : std::to_string(signal));
}

namespace {

// Ties both spawn objects to a scope, so the early error returns of Child::spawn destroy them too.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Result<std::pair<Fd, Fd>> makePipe() {
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the child; the copy that dup2 puts on 0, 1
  // or 2 does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", "", errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

Result<std::pair<Fd, Fd>> makeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(sysError("socketpair", "", errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// The signals whose dispositions the child gets back: the watcher blocks
// its signals for its signalfd and ignores some, and a tool must not inherit that.
constexpr int kDefaultSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGCHLD};

// The child starts with an empty signal mask and default dispositions.
void resetSignals(posix_spawnattr_t* attr, bool newSession) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(attr, flags);
}

/// One standard stream of the child: `from` duplicated onto `target`, or
/// /dev/null opened there with `flags` when `from` is -1.
struct Redirect {
  int target;
  int from;
  int flags = 0;
};

std::string execError(const std::vector<std::string>& argv, int err) {
  return "exec " + std::string(argv.empty() ? "" : argv[0].c_str()) + ": " + std::strerror(err);
}

Result<pid_t> posixSpawn(const std::vector<std::string>& argv, char* const* args,
                         const std::vector<Redirect>& redirects, const SpawnOptions& options) {
  SpawnPlan plan;
  resetSignals(&plan.attr, options.newSession);
  for (const Redirect& r : redirects) {
    if (r.from >= 0) posix_spawn_file_actions_adddup2(&plan.actions, r.from, r.target);
    else posix_spawn_file_actions_addopen(&plan.actions, r.target, "/dev/null", r.flags, 0);
  }
  if (options.workDir) posix_spawn_file_actions_addchdir_np(&plan.actions, options.workDir);
  pid_t pid = -1;
  const char* file = argv.empty() ? "" : argv[0].c_str();
  int err = ::posix_spawnp(&pid, file, &plan.actions, &plan.attr, args, environ);
  if (err != 0) return fail(execError(argv, err));
  return pid;
}

// The forked child up to the exec, as posixSpawn prepares it: only
// async-signal-safe calls, since another thread of the parent may have held
// a lock at the fork. A failure's errno goes up the report pipe.
[[noreturn]] void execInChild(char* const* args, const std::vector<Redirect>& redirects,
                              const SpawnOptions& options, int report) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig : kDefaultSignals) ::sigaction(sig, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.newSession) ::setsid();
  bool ready = true;
  for (const Redirect& r : redirects) {
    int from = r.from >= 0 ? r.from : ::open("/dev/null", r.flags | O_CLOEXEC);
    // dup2 onto itself would keep the close-on-exec flag.
    ready = ready && from >= 0 &&
            (from == r.target ? ::fcntl(from, F_SETFD, 0) : ::dup2(from, r.target)) >= 0;
  }
  if (ready && (!options.workDir || ::chdir(options.workDir) == 0))
    ::syscall(SYS_execveat, options.program, "", args, environ, AT_EMPTY_PATH);
  int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// posix_spawn runs a program by its name only. The child's exec closes the
// report pipe, so an empty read means the program runs; the child that
// failed is reaped here.
Result<pid_t> forkExec(const std::vector<std::string>& argv, char* const* args,
                       const std::vector<Redirect>& redirects, const SpawnOptions& options) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", "", errno));
  Fd reader(report[0]), writer(report[1]);
  pid_t pid = ::fork();
  if (pid < 0) return fail(execError(argv, errno));
  if (pid == 0) execInChild(args, redirects, options, writer.get());
  writer.reset();
  int err = 0;
  ssize_t n;
  do n = ::read(reader.get(), &err, sizeof err);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return fail(execError(argv, err));
}

}  // namespace

Result<Child> Child::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // Arguments reach the program as C strings: one with a NUL byte would
  // arrive cut short, and the program would run another command than this one.
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return fail(execError(argv, EINVAL));
  Child child;
  Fd childIn, childOut;
  std::vector<Redirect> redirects;
  if (options.in == Stream::pipe || options.in == Stream::socket) {
    auto p = options.in == Stream::pipe ? makePipe() : makeSocketPair();
    if (!p) return std::unexpected(p.error());
    childIn = std::move(p->first);
    child.in_ = std::move(p->second);
    redirects.push_back({0, childIn.get()});
  } else if (options.in == Stream::null) {
    redirects.push_back({0, -1, O_RDONLY});
  }
  bool wantsPipe = options.out == Stream::pipe || (options.errToOut && options.err == Stream::pipe);
  if (wantsPipe) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    child.out_ = std::move(p->first);
    childOut = std::move(p->second);
  }
  auto connect = [&](Stream how, int target) {
    if (how == Stream::pipe) redirects.push_back({target, childOut.get()});
    if (how == Stream::null) redirects.push_back({target, -1, O_WRONLY});
  };
  connect(options.out, 1);
  connect(options.errToOut ? options.out : options.err, 2);
  // A descriptor that is 3 already would keep its close-on-exec flag through
  // posix_spawn's dup2 onto itself: a copy elsewhere goes in its place. The
  // program to run must not be 3 either, or the dup would replace it.
  Fd third, program;
  SpawnOptions how = options;
  if (options.fd3 >= 0) {
    third.reset(::fcntl(options.fd3, F_DUPFD_CLOEXEC, 4));
    if (!third) return std::unexpected(sysError("fcntl", "", errno));
    redirects.push_back({3, third.get()});
    if (options.program == 3) {
      program.reset(::fcntl(options.program, F_DUPFD_CLOEXEC, 4));
      if (!program) return std::unexpected(sysError("fcntl", "", errno));
      how.program = program.get();
    }
  }

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto pid = how.program >= 0 ? forkExec(argv, args.data(), redirects, how)
                              : posixSpawn(argv, args.data(), redirects, how);
  if (!pid) return std::unexpected(pid.error());
  child.pid_ = *pid;
  child.done_ = false;
  // The child is ours and not yet reaped, so its PID cannot have been reused.
  child.pidfd_.reset(pidfdOpen(*pid, 0));
  return child;
}

// Setting done_ in the source leaves one owner: the moved-from object must not kill or reap the
// child.
Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      done_(std::exchange(other.done_, true)) {}

Child::~Child() {
  if (done_) return;
  kill();
  wait();
}

// Nothing is reaped when the deadline passes, so the caller still has to kill or wait. An already
// reaped or released child gives nullopt as well.
std::optional<ExitStatus> Child::waitUntil(Clock::time_point deadline) {
  if (done_) return std::nullopt;
  for (;;) {
    auto left = millisLeft(deadline);
    // A negative timeout would make poll wait forever; with 0, a deadline already past still
    // allows one look at the child.
    if (left < 0) left = 0;
    pollfd p{pidfd_.get(), POLLIN, 0};
    int ready = pidfd_ ? ::poll(&p, 1, static_cast<int>(left)) : 1;
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) return wait();
    // A poll that came back early goes round again with the time left.
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

ExitStatus Child::wait() {
  ExitStatus status;
  if (done_) return status;
  siginfo_t info{};
  int rc;
  do {
    rc = pidfd_ ? ::waitid(P_PIDFD, pidfd_.get(), &info, WEXITED)
                : ::waitid(P_PID, pid_, &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  // Once reaped, the PID may be given to another process, so later calls to kill and wait must
  // stop at done_.
  done_ = true;
  // si_status holds the exit code after a normal exit and the signal number otherwise: "exit 2"
  // gives code 2, a SIGKILL gives signal 9.
  if (info.si_code == CLD_EXITED) {
    status.exited = true;
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// Only sends the signal; the child stays a zombie until wait collects it.
void Child::kill() {
  if (done_) return;
  if (pidfd_) {
    pidfdSignal(pidfd_.get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(pid_, SIGKILL);
  }
}

void Child::release() { done_ = true; }

namespace {

// Feeds `input` and collects the output until both pipes are done or the
// deadline passes. After the child has ended, whatever is already in the pipe is
// taken, but a grandchild holding the pipe open is not waited for.
bool pump(Child& child, std::string_view input, std::string& out,
          std::optional<Clock::time_point> deadline) {
  Fd& in = child.stdinPipe();
  Fd& from = child.stdoutPipe();
  // A blocking write of a large input could hang while the child itself is stuck on a full output
  // pipe that nobody reads.
  if (in) ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
  // With nothing to send, closing at once gives the child end of file on its standard input.
  if (input.empty()) in.reset();
  char buffer[65536];
  while (in || from) {
    pollfd fds[2] = {{in.get(), POLLOUT, 0}, {from.get(), POLLIN, 0}};
    int timeout = -1;
    if (deadline) {
      auto left = millisLeft(*deadline);
      if (left <= 0) return false;
      timeout = static_cast<int>(left);
    }
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    if (in && fds[0].revents) {
      ssize_t n = ::write(in.get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      // Input is closed when all of it is written or the write fails for good. If a write takes
      // 65536 of 100000 bytes, the other 34464 wait for later rounds.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) in.reset();
    }
    if (from && fds[1].revents) {
      ssize_t n = ::read(from.get(), buffer, sizeof buffer);
      if (n > 0) out.append(buffer, static_cast<size_t>(n));
      // A read of 0 means that every write end is closed.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) from.reset();
    }
  }
  return true;
}

}  // namespace

Result<Captured> runCaptured(const std::vector<std::string>& argv, std::string_view input,
                             const SpawnOptions& options,
                             std::optional<Clock::time_point> deadline) {
  auto child = Child::spawn(argv, options);
  if (!child) return std::unexpected(child.error());
  Captured result;
  bool finished = pump(*child, input, result.out, deadline);
  std::optional<ExitStatus> status;
  // A child can close its output and keep running, so the wait is held to the same deadline.
  if (finished) status = deadline ? child->waitUntil(*deadline) : child->wait();
  // No status means that time ran out in pump or in waitUntil; the output read so far stays in the
  // result.
  if (!status) {
    child->kill();
    status = child->wait();
    result.timedOut = true;
  }
  result.status = *status;
  return result;
}

std::optional<std::string> findExecutable(const std::string& name) {
  auto isExecutable = [](const std::string& path) {
    struct stat st;
    // Directories can pass the X_OK check too, hence the test for a regular file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos)
    return isExecutable(name) ? std::optional(name) : std::nullopt;
  const char* path = ::getenv("PATH");
  for (std::string_view dir : splitAll(path ? path : "", ':')) {
    // An empty PATH entry means the current directory: "/bin::/usr/bin" and "x" try /bin/x, ./x,
    // /usr/bin/x.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}
