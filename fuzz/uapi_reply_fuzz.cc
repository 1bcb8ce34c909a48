// Feeds arbitrary replies of the core, cut into arbitrary reads, to the line
// reader, and reads them the way the UAPI exchange does.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "sys/line_reader.h"

namespace {

constexpr size_t kReplyLimit = 65535;
constexpr size_t kMaxReads = 64;
constexpr size_t kMaxRead = 4096;  // PIPE_BUF: one write, one packet

// What a reader gives for one input: its lines, and whether it stopped at
// a line over the limit.
struct Lines {
  std::vector<std::string> lines;
  bool failed = false;
  bool operator==(const Lines&) const = default;
};

// The lines of `in` as the reader promises them: a line ends at a line feed
// or at the end, loses one carriage return before its line feed, and may
// hold `limit` bytes before it.
Lines expectedLines(std::string_view in, size_t limit) {
  Lines out;
  while (!in.empty()) {
    size_t feed = in.find('\n');
    size_t length = feed == std::string_view::npos ? in.size() : feed;
    if (length > limit) {
      out.failed = true;
      return out;
    }
    std::string line(in.substr(0, length));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.lines.push_back(std::move(line));
    in.remove_prefix(std::min(in.size(), length + 1));
  }
  return out;
}

Lines readAll(LineReader& reader) {
  Lines out;
  for (;;) {
    auto line = reader.next();
    if (!line) {
      out.failed = true;
      return out;
    }
    if (!*line) return out;
    out.lines.push_back(std::move(**line));
  }
}

// A pipe in packet mode hands each write to exactly one read, so the input
// decides where the reads of the reader end.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

void fill(Pipe& pipe, std::string_view in, size_t piece) {
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC | O_DIRECT) == 0, "pipe created");
  pipe.read = fds[0];
  pipe.write = fds[1];
  // Each write takes a slot of the pipe, 16 by default; more cost time.
  size_t writes = (in.size() + piece - 1) / piece;
  if (writes > 16) check(::fcntl(pipe.write, F_SETPIPE_SZ, writes * kMaxRead) >= 0, "pipe enlarged");
  for (; !in.empty(); in.remove_prefix(std::min(piece, in.size()))) {
    std::string_view chunk = in.substr(0, piece);
    check(::write(pipe.write, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()),
          "pipe written");
  }
  ::close(std::exchange(pipe.write, -1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0 picks the line limit: the exchange's own, or a small one so that
  // short inputs reach it too. Byte 1 picks the size of each read.
  size_t limit = data[0] < 16 ? kReplyLimit : data[0] - 16u;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t piece = std::max<size_t>(1u + data[1], (in.size() + kMaxReads - 1) / kMaxReads);
  if (piece > kMaxRead) return 0;

  Pipe pipe;
  fill(pipe, in, piece);
  LineReader reader(pipe.read, "reply", limit);
  // As in the exchange with the core, so that every read goes through poll.
  reader.setDeadline(Clock::now() + std::chrono::hours(1));
  // The exchange stops at the first empty line; reading on covers the rest.
  check(readAll(reader) == expectedLines(in, limit),
        "lines as written whatever the reads, and a failure only for a line over the limit");
  return 0;
}
