#pragma once

#include <sys/eventfd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sys/error.h"
#include "sys/fd.h"

/// A fixed-capacity queue from producer threads to the watcher's loop. A
/// producer never waits for room: an element that finds the queue full is
/// dropped, because the kernel readers must keep draining their sockets while
/// the loop is busy. The loop learns of elements through an eventfd.
template <class T>
class BoundedQueue {
 public:
  /// An empty queue of `capacity` elements (at least 1), or the eventfd's error.
  static Result<std::unique_ptr<BoundedQueue>> create(size_t capacity);

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  /// Queues `value` unless the queue is full; false when it was dropped.
  bool tryPush(T value);
  /// The oldest element, or nothing when the queue is empty.
  std::optional<T> tryPop();
  /// A descriptor that polls readable exactly while elements are queued.
  int fd() const { return event_.get(); }
  size_t capacity() const { return slots_.size(); }

 private:
  BoundedQueue(size_t capacity, Fd event) : slots_(capacity), event_(std::move(event)) {}

  std::mutex mutex_;
  // A ring of slots reserved up front, so a push never allocates.
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
  Fd event_;
};

template <class T>
Result<std::unique_ptr<BoundedQueue<T>>> BoundedQueue<T>::create(size_t capacity) {
  Fd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event) return std::unexpected(sysError("eventfd", "", errno));
  return std::unique_ptr<BoundedQueue>(new BoundedQueue(capacity < 1 ? 1 : capacity,
                                                        std::move(event)));
}

template <class T>
bool BoundedQueue<T>::tryPush(T value) {
  std::lock_guard lock(mutex_);
  if (size_ == slots_.size()) return false;
  slots_[(head_ + size_) % slots_.size()] = std::move(value);
  // The counter is raised only on the step from empty, and under the lock, so
  // it is non-zero exactly while the ring holds something. It cannot overflow.
  if (size_++ == 0) ::eventfd_write(event_.get(), 1);
  return true;
}

template <class T>
std::optional<T> BoundedQueue<T>::tryPop() {
  std::lock_guard lock(mutex_);
  if (size_ == 0) return std::nullopt;
  std::optional<T> value = std::move(slots_[head_]);
  slots_[head_].reset();
  head_ = (head_ + 1) % slots_.size();
  if (--size_ == 0) {
    eventfd_t drained;
    ::eventfd_read(event_.get(), &drained);
  }
  return value;
}
