// A measurement of holding execs until their capture is done: fanotify's
// exec permission events on the files of listed executables. Not part of the
// helper; the exec_gate scenario runs it beside the real watcher to see what
// it would gain and what it costs every start of a listed program.
//
//   korvelin-exec-gate PROCS BOUND_MS EXECUTABLE...
//
// Marks the inode of each EXECUTABLE for FAN_OPEN_EXEC_PERM. For every exec
// of one it writes the exec'ing process's PID to PROCS (the exclusion group's
// cgroup.procs) and only then allows the exec. It prints "ready" once the
// marks are in place, and on SIGTERM "events N moved M answer_us P50 P99 MAX":
// from reading an event to answering it.
//
// The bound: a POSIX timer sends this process SIGKILL BOUND_MS after it last
// came round its loop. The loop comes round at least every BOUND_MS / 2, so
// the timer fires only if the gate is stopped (SIGSTOP, a debugger), hangs,
// or is starved that long; SIGKILL ends even a stopped process, and its end
// closes the fanotify group, which lets every held exec go on. No exec waits
// on the gate for much longer than BOUND_MS.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;

long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

bool arm(timer_t timer, long boundMs) {
  itimerspec once{};
  once.it_value.tv_sec = boundMs / 1000;
  once.it_value.tv_nsec = (boundMs % 1000) * 1000000L;
  return timer_settime(timer, 0, &once, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: korvelin-exec-gate PROCS BOUND_MS EXECUTABLE...\n");
    return 2;
  }
  long boundMs = std::atol(argv[2]);
  if (boundMs < 2) return 2;

  struct sigaction term{};
  term.sa_handler = [](int) { stopping = 1; };
  sigaction(SIGTERM, &term, nullptr);

  int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (group < 0) {
    std::perror("fanotify_init");
    return 1;
  }
  int procs = open(argv[1], O_WRONLY | O_CLOEXEC);
  if (procs < 0) {
    std::perror(argv[1]);
    return 1;
  }
  sigevent kill{};
  kill.sigev_notify = SIGEV_SIGNAL;
  kill.sigev_signo = SIGKILL;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &kill, &timer) != 0 || !arm(timer, boundMs)) {
    std::perror("timer_create");
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    if (fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, argv[i]) != 0) {
      std::perror(argv[i]);
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<long long> answers;
  long moved = 0;
  alignas(fanotify_event_metadata) char buffer[4096];
  while (!stopping) {
    arm(timer, boundMs);
    pollfd p{group, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(boundMs / 2)) <= 0) continue;
    ssize_t n = read(group, buffer, sizeof buffer);
    if (n <= 0) continue;
    long long readAt = nowNs();
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
      if (event->fd < 0) continue;
      if (event->mask & FAN_OPEN_EXEC_PERM) {
        std::string pid = std::to_string(event->pid);
        if (write(procs, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size())) ++moved;
        fanotify_response answer{event->fd, FAN_ALLOW};
        (void)write(group, &answer, sizeof answer);
        answers.push_back(nowNs() - readAt);
      }
      close(event->fd);
    }
  }
  std::sort(answers.begin(), answers.end());
  auto at = [&](double q) {
    return answers.empty() ? 0.0 : answers[static_cast<size_t>(q * static_cast<double>(answers.size() - 1))] / 1e3;
  };
  std::printf("events %zu moved %ld answer_us %.0f %.0f %.0f\n", answers.size(), moved, at(0.5), at(0.99),
              answers.empty() ? 0.0 : answers.back() / 1e3);
  return 0;
}
