#include "watch/gate/exec_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <map>
#include <utility>

#include "sys/fd.h"
#include "sys/pidfd.h"
#include "sys/proc_facts.h"

std::vector<Fd> HeldExecs::take(pid_t pid) {
  std::vector<Fd> fds;
  for (Entry& e : held_)
    if (e.pid == pid) fds.push_back(std::move(e.fd));
  std::erase_if(held_, [pid](const Entry& e) { return e.pid == pid; });
  return fds;
}

std::vector<Fd> HeldExecs::takeDue(Clock::time_point now) {
  std::vector<Fd> fds;
  while (!held_.empty() && held_.front().until <= now) {
    fds.push_back(std::move(held_.front().fd));
    held_.pop_front();
  }
  return fds;
}

std::optional<Clock::time_point> HeldExecs::next() const {
  if (held_.empty()) return std::nullopt;
  return held_.front().until;
}

bool sendGateMessage(int socket, const GateMessage& message, int fd) {
  iovec data{const_cast<GateMessage*>(&message), sizeof message};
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
  // A full socket means a peer that does not read: each side has its own
  // way out of that, so nothing here ever waits.
  return ::sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(sizeof message);
}

int receiveGateMessage(int socket, GateMessage& message, Fd& passed) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec data{&message, sizeof message};
  msghdr header{.msg_iov = &data, .msg_iovlen = 1, .msg_control = control,
                .msg_controllen = sizeof control};
  ssize_t n = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  if (n == 0) return -1;
  passed.reset();
  if (cmsghdr* c = CMSG_FIRSTHDR(&header);
      c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    passed.reset(fd);
  }
  if (n != sizeof message) message = GateMessage{};
  return 1;
}

namespace {

constexpr int kLink = 0;  // standard input, the socket to the watcher

bool isLink(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

// Only the watcher may hand the gate its marks: a mark holds every start of
// a file, so anyone else could make other users' starts wait. The watcher is
// the parent that made the socket, as root, and runs this same file as
// split-watch.
bool fromWatcher() {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (!isLink(kLink) || ::getsockopt(kLink, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    return false;
  pid_t parent = ::getppid();
  if (peer.uid != 0 || peer.pid != parent) return false;
  auto self = ownExecutable();
  auto theirs = procExecutable(parent);
  if (!self || !theirs || self->device != theirs->device || self->inode != theirs->inode)
    return false;
  auto args = readCmdline(parent);
  return args && args->size() >= 2 && (*args)[1] == "split-watch";
}

bool send(GateMessage message, int fd = -1) { return sendGateMessage(kLink, message, fd); }

// The dead man's switch: SIGKILL `kGateBound` after the loop last came round.
// It ends even a stopped gate, and the end of the gate closes its fanotify
// group, upon which the kernel lets every held exec go on.
struct DeadMansSwitch {
  timer_t timer{};
  bool start() {
    sigevent kill{};
    kill.sigev_notify = SIGEV_SIGNAL;
    kill.sigev_signo = SIGKILL;
    return ::timer_create(CLOCK_MONOTONIC, &kill, &timer) == 0 && rearm();
  }
  bool rearm() {
    auto ns = std::chrono::nanoseconds(kGateBound).count();
    itimerspec once{};
    once.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    once.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    return ::timer_settime(timer, 0, &once, nullptr) == 0;
  }
};

struct Gate {
  Fd group;
  int owner = -1;  // no UID is held until the watcher names one
  pid_t watcher = ::getppid();
  HeldExecs held;
  std::map<std::pair<dev_t, ino_t>, int32_t> marks;  // the file's mark number
};

void allow(const Gate& gate, Fd file) {
  fanotify_response answer{.fd = file.get(), .response = FAN_ALLOW};
  (void)!::write(gate.group.get(), &answer, sizeof answer);
}

// Only the list owner's processes wait, and never the watcher's own tools.
// The PID is the gate's view; 0 names a process outside its namespace. `uid`
// is the process's real UID, -1 when unknown.
bool waits(const Gate& gate, pid_t pid, int uid) {
  return pid > 0 && gate.owner >= 0 && gate.held.size() < kMaxHeld && uid == gate.owner &&
         procParent(pid) != gate.watcher;
}

// The pidfd that the kernel put after the event, if any. Every event of a
// group made with FAN_REPORT_PIDFD carries one, which is ours to close.
Fd reportedPidfd(const fanotify_event_metadata* event) {
  const char* at = reinterpret_cast<const char*>(event) + event->metadata_len;
  const char* end = reinterpret_cast<const char*>(event) + event->event_len;
  while (static_cast<size_t>(end - at) >= sizeof(fanotify_event_info_header)) {
    fanotify_event_info_header header;
    std::memcpy(&header, at, sizeof header);
    if (header.len < sizeof header || header.len > static_cast<size_t>(end - at)) break;
    if (header.info_type == FAN_EVENT_INFO_TYPE_PIDFD &&
        header.len >= sizeof(fanotify_event_info_pidfd)) {
      fanotify_event_info_pidfd info;
      std::memcpy(&info, at, sizeof info);
      if (info.pidfd >= 0) return Fd(info.pidfd);
    }
    at += header.len;
  }
  return Fd();
}

// A set-user-ID or set-group-ID file, or one with file capabilities, runs
// with other rights than the process that starts it has.
bool changesRights(int file) {
  struct stat st{};
  if (::fstat(file, &st) != 0 || (st.st_mode & (S_ISUID | S_ISGID))) return true;
  return ::fgetxattr(file, "security.capability", nullptr, 0) > 0;
}

// Tells the watcher of one hold: the process, its pidfd (the kernel's, or
// one opened now while the process waits in its exec) and the deadline.
bool offer(pid_t pid, int file, Fd pidfd, Clock::time_point until) {
  if (!pidfd) pidfd.reset(pidfdOpen(pid, 0));
  GateMessage hold{.kind = GateMessage::hold, .value = pid,
                   .flags = changesRights(file) ? uint32_t{GateMessage::setID} : 0,
                   .until = until.time_since_epoch().count()};
  return send(hold, pidfd.get());
}

// A file that someone other than the list's owner runs serves more than the
// owner's program (a shell, an interpreter of scripts): while marked, every
// such exec would wait for a round trip through this loop. Its first one
// ends the mark, and the watcher never marks the file again. A process
// outside this namespace (PID 0) has no UID here (-1): never the owner.
void dropIfShared(Gate& gate, int uid, const Fd& file) {
  if (uid >= 0 && uid == gate.owner) return;
  (void)::fanotify_mark(gate.group.get(), FAN_MARK_REMOVE, FAN_OPEN_EXEC_PERM, file.get(), nullptr);
  struct stat opened{};
  if (::fstat(file.get(), &opened) != 0) return;
  auto it = gate.marks.find({opened.st_dev, opened.st_ino});
  if (it == gate.marks.end()) return;
  send({GateMessage::shared, it->second});
  gate.marks.erase(it);
}

// Marked through the descriptor: the file the watcher checked, not whatever
// has its name by now.
void addMark(Gate& gate, const Fd& file, int32_t number) {
  struct stat opened{};
  if (::fstat(file.get(), &opened) != 0) return;
  if (::fanotify_mark(gate.group.get(), FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, file.get(), nullptr) == 0)
    gate.marks[{opened.st_dev, opened.st_ino}] = number;
}

void onExecs(Gate& gate) {
  alignas(fanotify_event_metadata) char buffer[4096];
  ssize_t n = ::read(gate.group.get(), buffer, sizeof buffer);
  if (n <= 0) return;
  auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
  for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
    Fd pidfd = reportedPidfd(event);
    Fd file(event->fd);
    if (!file || !(event->mask & FAN_OPEN_EXEC_PERM)) continue;
    int uid = event->pid > 0 ? procUID(event->pid) : -1;
    dropIfShared(gate, uid, file);
    Clock::time_point until = Clock::now() + kHoldLimit;
    if (waits(gate, event->pid, uid) && offer(event->pid, file.get(), std::move(pidfd), until)) {
      gate.held.add(std::move(file), event->pid, until);
    } else {
      allow(gate, std::move(file));
    }
  }
}

// One message from the watcher; false once the watcher is gone.
bool onWatcher(Gate& gate) {
  GateMessage message;
  Fd passed;
  int got = receiveGateMessage(kLink, message, passed);
  if (got <= 0) return got == 0;
  switch (message.kind) {
    case GateMessage::owner:
      gate.owner = message.value;
      break;
    case GateMessage::mark:
      if (passed) addMark(gate, passed, message.value);
      break;
    case GateMessage::forget:
      (void)::fanotify_mark(gate.group.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
      gate.marks.clear();
      break;
    case GateMessage::done:
      for (Fd& held : gate.held.take(message.value)) allow(gate, std::move(held));
      break;
    case GateMessage::syncMarks:
      // Messages are taken in order and each mark is in the kernel once
      // fanotify_mark returns, so the marks before this one all hold.
      (void)send({GateMessage::synced, message.value});
      break;
  }
  return true;
}

constexpr int kNoFeature = 0;

// The group of exec permission events, with the pidfd of each event's
// process where the kernel reports one (since 5.15). The feature is tried
// at once with a mark on the root directory, which nothing ever executes:
// errors of its own for a kernel without it or a process without the right
// to it, which no later start can mend, and the errno of anything else.
std::expected<Fd, int> openGroup() {
  constexpr unsigned kClass = FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK;
  constexpr unsigned kFiles = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  Fd group(::fanotify_init(kClass | FAN_REPORT_PIDFD, kFiles));
  if (!group && errno == EINVAL) group.reset(::fanotify_init(kClass, kFiles));
  auto lacking = [](int error) { return error == ENOSYS || error == EINVAL || error == EPERM; };
  if (!group) return std::unexpected(lacking(errno) ? kNoFeature : errno);
  if (::fanotify_mark(group.get(), FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, "/") != 0)
    return std::unexpected(lacking(errno) ? kNoFeature : errno);
  (void)::fanotify_mark(group.get(), FAN_MARK_REMOVE, FAN_OPEN_EXEC_PERM, AT_FDCWD, "/");
  return group;
}

int waitMs(const Gate& gate) {
  int64_t limit = std::chrono::milliseconds(kGateBound / 2).count();
  if (auto next = gate.held.next()) limit = std::clamp<int64_t>(millisLeft(*next), 0, limit);
  return static_cast<int>(limit);
}

}  // namespace

Result<Child> spawnGate(const std::string& program) {
  SpawnOptions options{.in = Stream::socket, .out = Stream::null, .err = Stream::inherit};
  auto child = Child::spawn({program, "split-gate"}, options);
  if (child) ::fcntl(child->stdinPipe().get(), F_SETFL, O_NONBLOCK);
  return child;
}

GateEnd runExecGate() {
  if (!fromWatcher()) return GateEnd::notWatcherLink;
  // The gate ends with the watcher's loop thread, which started it; one that
  // went before this line is seen as a hung-up link below.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Gate gate;
  auto group = openGroup();
  if (!group) {
    // Told so, the watcher does not start a gate again that would end the
    // same way; any other failure may pass, and it tries again later.
    if (group.error() == kNoFeature) (void)send({GateMessage::unsupported, 0});
    return GateEnd::failed;
  }
  gate.group = std::move(*group);
  DeadMansSwitch deadline;
  if (!deadline.start()) return GateEnd::failed;
  if (!send({GateMessage::ready, 0})) return GateEnd::failed;
  for (;;) {
    deadline.rearm();
    pollfd fds[2] = {{gate.group.get(), POLLIN, 0}, {kLink, POLLIN, 0}};
    int ready = ::poll(fds, 2, waitMs(gate));
    if (ready < 0 && errno != EINTR) return GateEnd::failed;
    if (ready > 0 && fds[1].revents && !onWatcher(gate)) return GateEnd::watcherGone;
    if (ready > 0 && (fds[0].revents & POLLIN)) onExecs(gate);
    for (Fd& fd : gate.held.takeDue(Clock::now())) allow(gate, std::move(fd));
  }
}
