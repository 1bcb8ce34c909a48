#include "watch/gate_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr std::chrono::seconds kRestartPause{1};
constexpr std::chrono::seconds kLongestPause{60};

}  // namespace

void GateLink::keepUp(Clock::time_point now) {
  if (link_ || unsupported_ || program_.empty()) return;
  if (started_ != Clock::time_point{} && now - started_ < pause_) return;
  started_ = now;
  greeted_ = false;
  SpawnOptions options{.in = Stream::socket, .out = Stream::null, .err = Stream::inherit};
  auto child = Child::spawn({program_, "split-gate"}, options);
  if (!child) return;
  ::fcntl(child->stdinPipe().get(), F_SETFL, O_NONBLOCK);
  link_.emplace(std::move(*child));
}

std::vector<GateHold> GateLink::receive(size_t most) {
  std::vector<GateHold> holds;
  for (size_t i = 0; link_ && i < most; ++i) {
    GateMessage message;
    Fd passed;
    int got = receiveGateMessage(fd(), message, passed);
    if (got == 0) break;
    if (got < 0) {
      ended();
      break;
    }
    switch (message.kind) {
      case GateMessage::ready:
        greet();
        break;
      case GateMessage::unsupported:
        unsupported_ = true;
        break;
      case GateMessage::hold:
        holds.push_back({message.value, Clock::time_point(Clock::duration(message.until)),
                         (message.flags & GateMessage::setID) != 0, std::move(passed)});
        break;
    }
  }
  return holds;
}

// A gate that ended before it was ready may end the same way when started
// again at once (a lack of descriptors or memory, a caller's limits): each
// such end doubles the pause before the next start.
void GateLink::ended() {
  pause_ = greeted_ ? Clock::duration(kRestartPause)
                    : std::clamp<Clock::duration>(2 * pause_, kRestartPause, kLongestPause);
  link_.reset();  // the gate has ended; the reset reaps it
}

void GateLink::greet() {
  greeted_ = true;
  send({GateMessage::owner, owner_});
  for (const auto& [id, file] : marked_) send({GateMessage::mark, 0}, file.get());
}

void GateLink::owner(int uid) {
  owner_ = uid;
  if (greeted_) send({GateMessage::owner, uid});
}

void GateLink::mark(pid_t pid) {
  if (program_.empty() || unsupported_ || marked_.size() >= kMaxMarks) return;
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  struct stat seen{};
  if (::stat(exe.c_str(), &seen) != 0 || marked_.contains({seen.st_dev, seen.st_ino})) return;
  // Opened through the process's link, the descriptor is the file it runs
  // even when another file has taken its name since.
  Fd file(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat opened{};
  if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return;
  if (greeted_) send({GateMessage::mark, 0}, file.get());
  marked_.emplace(FileID{opened.st_dev, opened.st_ino}, std::move(file));
}

void GateLink::forget() {
  marked_.clear();
  if (greeted_) send({GateMessage::forget, 0});
}

void GateLink::done(pid_t pid) {
  if (greeted_) send({GateMessage::done, pid});
}

// A full socket means a gate that does not read: its timer ends it.
bool GateLink::send(GateMessage message, int fd) {
  return link_ && sendGateMessage(this->fd(), message, fd);
}
