/*
 * Cuts the input of a descriptor into lines. next() searches the buffer and calls fill() for more
 * until it meets a newline, the end of input or an error.
 */
#include "sys/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "sys/secret.h"

// What passed through may have been a key.
LineReader::~LineReader() { wipe(buffer_); }

Result<std::optional<std::string>> LineReader::next() {
  size_t scanned = 0;
  for (;;) {
    size_t feed = buffer_.find('\n', scanned);
    if (feed != std::string::npos) {
      if (feed > maxLine_) return fail("read " + name_ + ": line too long");
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Bounds the buffer when no newline comes.
    if (buffer_.size() > maxLine_) return fail("read " + name_ + ": line too long");
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      // A last line without a newline still counts; the emptied buffer makes the next call return
      // nullopt.
      std::string line = std::move(buffer_);
      buffer_.clear();
      if (line.back() == '\r') line.pop_back();
      return line;
    }
    // The bytes so far hold no newline, so the next search skips them.
    scanned = buffer_.size();
    if (auto more = fill(); !more) return std::unexpected(more.error());
  }
}

Result<bool> LineReader::fill() {
  if (deadline_) {
    for (;;) {
      // Computed anew each round, so interrupted polls do not extend the deadline.
      auto left = millisLeft(*deadline_);
      if (left <= 0) return fail("read " + name_ + ": i/o timeout");
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return std::unexpected(sysError("read", name_, errno));
    }
  }
  char chunk[16384];
  ssize_t n;
  do {
    n = ::read(fd_, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(sysError("read", name_, errno));
  if (n == 0) eof_ = true;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}
