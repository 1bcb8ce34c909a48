#include "watch/gate/gate_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/path.h"
#include "sys/proc_facts.h"
#include "watch/gate/elf_role.h"

namespace {

constexpr std::chrono::seconds kRestartPause{1};
constexpr std::chrono::seconds kLongestPause{60};

// Where the programs that a list names by name mostly lie.
constexpr std::string_view kProgramDirs[] = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin",       "/usr/bin", "/sbin",
    "/bin",            "/usr/games",     "/usr/local/games", "/snap/bin"};

using FileID = std::pair<dev_t, ino_t>;

// The program interpreter this host's programs name, as this program names
// it: it opens for every dynamically linked exec of every user.
std::optional<FileID> readHostInterpreter() {
  Fd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!self) return std::nullopt;
  std::string name = elfRole(self.get()).interpreter;
  struct stat file{};
  if (name.empty() || ::stat(name.c_str(), &file) != 0) return std::nullopt;
  return FileID{file.st_dev, file.st_ino};
}

const std::optional<FileID>& hostInterpreter() {
  static const std::optional<FileID> interpreter = readHostInterpreter();
  return interpreter;
}

}  // namespace

void GateLink::keepUp(Clock::time_point now) {
  if (link_ || unsupported_ || program_.empty()) return;
  if (started_ != Clock::time_point{} && now - started_ < pause_) return;
  started_ = now;
  greeted_ = false;
  synced_ = false;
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
      case GateMessage::shared:
        dropShared(message.value);
        break;
      case GateMessage::synced:
        synced_ = true;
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
  for (const auto& [id, marked] : marked_)
    send({GateMessage::mark, marked.number}, marked.file.get());
  // A sync that does not go out leaves nothing to wait for.
  synced_ = !send({GateMessage::sync, 0});
}

void GateLink::owner(int uid) {
  owner_ = uid;
  if (greeted_) send({GateMessage::owner, uid});
}

void GateLink::useList(const splitRules& rules) {
  rules_ = &rules;
  for (const std::string& path : rules.paths)
    if (Fd file = openListed(path)) add(std::move(file));
  // A listed name matches whatever file of that name runs. The files of the
  // name in the standard program directories are the ones most likely to,
  // and are marked as if listed by path, so that even their first start is
  // held. A directory that is a link to another (/bin on a merged /usr)
  // gives paths that resolve elsewhere, which openListed refuses; the
  // directory it links to is on the list itself.
  for (const std::string& name : rules.names)
    for (std::string_view dir : kProgramDirs)
      if (Fd file = openListed(std::string(dir) + "/" + name)) add(std::move(file));
}

void GateLink::mark(pid_t pid) {
  if (Fd file = openRunning(pid)) add(std::move(file));
}

bool GateLink::listed(const std::string& exe) const {
  std::string_view name = baseName(exe);
  return rules_ && !isProtectedName(name) &&
         (rules_->names.contains(std::string(name)) || rules_->paths.contains(exe));
}

// The file `pid` runs, opened through its link, when it is the owner's
// listed file that the process matched with: the link names the same listed
// path before and after the open, the descriptor is the file the link
// showed, and the process (its start time) and its owner are the same
// throughout. A process that execs another file meanwhile fails one of these.
Fd GateLink::openRunning(pid_t pid) {
  if (program_.empty() || unsupported_ || !rules_) return {};
  std::string start = procStart(pid);
  std::string exe = procExe(pid);
  if (start.empty() || !listed(exe)) return {};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  struct stat seen{};
  if (::stat(link.c_str(), &seen) != 0 || known({seen.st_dev, seen.st_ino})) return {};
  Fd file(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat opened{};
  if (!file || ::fstat(file.get(), &opened) != 0) return {};
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return {};
  if (procExe(pid) != exe || procStart(pid) != start || procUID(pid) != rules_->uid) return {};
  return file;
}

// A listed path opened as the list names it: a final symbolic link is
// refused, and so is a path that resolves elsewhere, since a process's link
// names the resolved path and the process would never match. The owner
// chooses the path: only a regular file is opened at all, since the open
// of a device can act on the device.
Fd GateLink::openListed(const std::string& path) {
  if (program_.empty() || unsupported_ || isProtectedName(baseName(path))) return {};
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return {};
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat opened{};
  if (!file || ::fstat(file.get(), &opened) != 0) return {};
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return {};
  std::string self = "/proc/self/fd/" + std::to_string(file.get());
  char resolved[4096];
  ssize_t n = ::readlink(self.c_str(), resolved, sizeof resolved);
  if (n <= 0 || std::string_view(resolved, static_cast<size_t>(n)) != path) return {};
  return file;
}

// Only a file that serves the owner's program alone is marked: a mark makes
// every exec of the file, by anyone, wait for the gate. The program
// interpreter serves every dynamically linked exec, so it is refused by its
// identity and, for any other ABI's loader, by its headers; a shell or an
// interpreter of scripts is found by the gate at its first exec by another
// user (`dropShared`).
bool GateLink::markable(int fd, const struct stat& file) const {
  FileID id{file.st_dev, file.st_ino};
  if (!S_ISREG(file.st_mode) || known(id) || marked_.size() >= kMaxMarks) return false;
  if (hostInterpreter() == id) return false;
  return !elfRole(fd).loader;
}

void GateLink::add(Fd file) {
  struct stat opened{};
  if (::fstat(file.get(), &opened) != 0 || !markable(file.get(), opened)) return;
  int32_t number = nextNumber_++;
  if (greeted_) send({GateMessage::mark, number}, file.get());
  marked_.emplace(FileID{opened.st_dev, opened.st_ino}, Marked{std::move(file), number});
}

void GateLink::dropShared(int32_t number) {
  auto it = std::ranges::find_if(marked_,
                                 [number](const auto& m) { return m.second.number == number; });
  if (it == marked_.end()) return;
  shared_.insert(it->first);
  marked_.erase(it);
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
