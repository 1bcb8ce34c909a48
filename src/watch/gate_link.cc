#include "watch/gate_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::chrono::seconds kRestartPause{1};

}  // namespace

void GateLink::keepUp(Clock::time_point now) {
  if (link_ || unsupported_ || program_.empty()) return;
  if (started_ != Clock::time_point{} && now - started_ < kRestartPause) return;
  started_ = now;
  greeted_ = false;
  SpawnOptions options{.in = Stream::socket, .out = Stream::null, .err = Stream::inherit};
  auto child = Child::spawn({program_, "split-gate"}, options);
  if (!child) return;
  ::fcntl(child->stdinPipe().get(), F_SETFL, O_NONBLOCK);
  link_.emplace(std::move(*child));
}

std::optional<GateMessage> GateLink::receive() {
  if (!link_) return std::nullopt;
  GateMessage message;
  ssize_t n = ::recv(fd(), &message, sizeof message, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return std::nullopt;
  if (n <= 0) {
    // A gate that never got ready has no exec permission events to give,
    // and one started again would end the same way.
    if (!greeted_) unsupported_ = true;
    link_.reset();  // the gate has ended; the reset reaps it
    return std::nullopt;
  }
  if (n != sizeof message) return std::nullopt;
  if (message.kind == GateMessage::ready) greet();
  return message;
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

bool GateLink::send(GateMessage message, int fd) {
  if (!link_) return false;
  iovec data{&message, sizeof message};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{.msg_iov = &data, .msg_iovlen = 1};
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // A full socket means a gate that does not read: its timer ends it.
  return ::sendmsg(this->fd(), &header, MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(sizeof message);
}
