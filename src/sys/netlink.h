#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "sys/fd.h"

/// A netlink socket of `protocol` that asks the kernel one request at a time.
class NetlinkAsk {
 public:
  /// Opens the socket; `ok` tells whether that worked.
  explicit NetlinkAsk(int protocol);
  bool ok() const { return static_cast<bool>(fd_); }

  /// Sends one request to the kernel; false unless all of it went.
  bool send(std::string_view request) const;

  /// The next datagram of the answer, in `buffer`; nothing on a failure, or
  /// when none came within a second (the kernel answers while a request is
  /// sent, so the limit only guards against an answer that never comes).
  std::optional<std::string_view> receive(std::span<char> buffer) const;

 private:
  Fd fd_;
};
