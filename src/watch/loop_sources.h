#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>

#include "sys/error.h"
#include "sys/fd.h"

/// Signals taken through a descriptor instead of handlers.
class SignalSource {
 public:
  static constexpr size_t kMax = 4;

  /// Blocks `signals` (at most kMax) in the calling thread, so that threads
  /// started after this inherit the block and the kernel keeps them pending
  /// for the descriptor, which it then opens. Their order is the order in
  /// which pending ones are taken.
  static Result<SignalSource> open(std::initializer_list<int> signals);

  /// The pending signal that comes first in the order given to open, or nothing.
  std::optional<int> take();
  /// True when one of `signals` waits to be taken.
  static bool anyPending(std::initializer_list<int> signals);
  int fd() const { return fd_.get(); }

 private:
  SignalSource(Fd fd, std::array<int, kMax> order, size_t count)
      : fd_(std::move(fd)), order_(order), count_(count) {}
  Fd fd_;
  std::array<int, kMax> order_;
  size_t count_;
};

/// A periodic monotonic timer on a descriptor.
class Ticker {
 public:
  static Result<Ticker> create();

  /// First tick one period from now, then one per period.
  Result<> start(std::chrono::nanoseconds period);
  /// True when at least one tick fell due since the last take. Missed ticks
  /// are folded into one, so they never pile up.
  bool take();
  int fd() const { return fd_.get(); }

 private:
  explicit Ticker(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

/// Waits on up to `kMax` descriptors at once, each known by a small tag.
class Poller {
 public:
  static constexpr size_t kMax = 8;

  static Result<Poller> create();

  Result<> add(int fd, size_t tag);
  /// Blocks until at least one descriptor is readable and gives the tags of
  /// all readable ones in ascending order; valid until the next wait.
  Result<std::span<const size_t>> wait();

 private:
  explicit Poller(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
  std::array<size_t, kMax> ready_{};
};
