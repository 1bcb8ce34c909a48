#include "watch/loop_sources.h"

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

Result<SignalSource> SignalSource::open(std::initializer_list<int> signals) {
  if (signals.size() > kMax) return fail("too many signals for one source");
  std::array<int, kMax> order{};
  std::copy(signals.begin(), signals.end(), order.begin());
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
    return std::unexpected(sysError("sigprocmask", "", err));
  Fd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) return std::unexpected(sysError("signalfd", "", errno));
  return SignalSource(std::move(fd), order, signals.size());
}

// A read of the descriptor would give the lowest-numbered pending signal
// first, SIGHUP before SIGTERM, so a stream of reloads could hold a stop off
// for as long as it lasts. Asking for each signal by itself, in the caller's
// order, serves a stop after at most the step that is running. The
// descriptor only tells the poller that something is pending.
std::optional<int> SignalSource::take() {
  static constexpr timespec kNoWait{};
  for (size_t i = 0; i < count_; ++i) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, order_[i]);
    int sig;
    do {
      sig = ::sigtimedwait(&one, nullptr, &kNoWait);
    } while (sig < 0 && errno == EINTR);
    if (sig > 0) return sig;
  }
  return std::nullopt;
}

bool SignalSource::anyPending(std::initializer_list<int> signals) {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return std::ranges::any_of(signals, [&](int sig) { return sigismember(&pending, sig) == 1; });
}

Result<Ticker> Ticker::create() {
  Fd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd) return std::unexpected(sysError("timerfd_create", "", errno));
  return Ticker(std::move(fd));
}

Result<> Ticker::start(std::chrono::nanoseconds period) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period);
  timespec every{.tv_sec = static_cast<time_t>(seconds.count()),
                 .tv_nsec = static_cast<long>((period - seconds).count())};
  itimerspec setting{.it_interval = every, .it_value = every};
  if (::timerfd_settime(fd_.get(), 0, &setting, nullptr) != 0)
    return std::unexpected(sysError("timerfd_settime", "", errno));
  return {};
}

bool Ticker::take() {
  // The read gives the number of periods since the last one and resets it.
  uint64_t expirations = 0;
  ssize_t n;
  do {
    n = ::read(fd_.get(), &expirations, sizeof expirations);
  } while (n < 0 && errno == EINTR);
  return n == sizeof expirations && expirations > 0;
}

Result<Poller> Poller::create() {
  Fd fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!fd) return std::unexpected(sysError("epoll_create1", "", errno));
  return Poller(std::move(fd));
}

Result<> Poller::add(int fd, size_t tag) {
  epoll_event event{.events = EPOLLIN, .data = {.u64 = tag}};
  if (::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    return std::unexpected(sysError("epoll_ctl", "", errno));
  return {};
}

Result<std::span<const size_t>> Poller::wait() {
  std::array<epoll_event, kMax> events;
  int n;
  do {
    n = ::epoll_wait(fd_.get(), events.data(), static_cast<int>(events.size()), -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(sysError("epoll_wait", "", errno));
  for (int i = 0; i < n; ++i) ready_[i] = static_cast<size_t>(events[i].data.u64);
  // A fixed order, so that the choice among ready sources rests on chance alone.
  std::sort(ready_.begin(), ready_.begin() + n);
  return std::span<const size_t>(ready_.data(), static_cast<size_t>(n));
}
