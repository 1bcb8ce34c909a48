#pragma once

#include <optional>
#include <string>

#include "sys/error.h"
#include "sys/clock.h"

/// Reads lines from a descriptor. A line ends at a line feed, a carriage
/// return just before it is dropped, and a last line without line feed still
/// counts. A line longer than `maxLine` bytes before its line feed is an error.
class LineReader {
 public:
  LineReader(int fd, std::string name, size_t maxLine = 65535)
      : fd_(fd), name_(std::move(name)), maxLine_(maxLine) {}

  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// Reads must complete before `deadline`; passing it is the error "read <name>: i/o timeout".
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  /// The next line, nothing at the end of the input, or the read error.
  Result<std::optional<std::string>> next();

 private:
  Result<bool> fill();
  int fd_;
  std::string name_;
  size_t maxLine_;
  std::optional<Clock::time_point> deadline_;
  std::string buffer_;
  bool eof_ = false;
};
