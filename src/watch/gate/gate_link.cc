#include "watch/gate/gate_link.h"

#include <algorithm>

#include "sys/path.h"

namespace {

constexpr std::chrono::seconds kRestartPause{1};
constexpr std::chrono::seconds kLongestPause{60};

// Where the programs that a list names by name mostly lie.
constexpr std::string_view kProgramDirs[] = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin",       "/usr/bin", "/sbin",
    "/bin",            "/usr/games",     "/usr/local/games", "/snap/bin"};

}  // namespace

void GateLink::keepUp(Clock::time_point now) {
  if (link_ || unsupported_ || program_.empty()) return;
  if (started_ != Clock::time_point{} && now - started_ < pause_) return;
  started_ = now;
  greeted_ = false;
  synced_ = false;
  auto child = files_.startGate(program_);
  if (!child) return;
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
  synced_ = !send({GateMessage::syncMarks, 0});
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
  return rules_ && listsExecutable(*rules_, exe);
}

// The file `pid` runs, opened through its link, when it is the owner's
// listed file that the process matched with: the link names the same listed
// path before and after the open, the descriptor is the file the link
// showed, and the process (its start time) and its owner are the same
// throughout. A process that execs another file meanwhile fails one of these.
Fd GateLink::openRunning(pid_t pid) {
  if (program_.empty() || unsupported_ || !rules_) return {};
  std::string start = procs_.procStart(pid);
  std::string exe = procs_.procExe(pid);
  if (start.empty() || !listed(exe)) return {};
  auto seen = files_.runningFile(pid);
  if (!seen || known(idOf(*seen))) return {};
  Fd file = files_.openRunning(pid, *seen);
  if (!file) return {};
  if (procs_.procExe(pid) != exe || procs_.procStart(pid) != start ||
      procs_.procUID(pid) != rules_->uid)
    return {};
  return file;
}

// A listed path opened as the list names it (see ProgramFiles::openListed),
// unless its base name is protected.
Fd GateLink::openListed(const std::string& path) {
  if (program_.empty() || unsupported_ || isProtectedName(baseName(path))) return {};
  return files_.openListed(path);
}

// Only a file that serves the owner's program alone is marked: a mark makes
// every exec of the file, by anyone, wait for the gate. The program
// interpreter serves every dynamically linked exec, so it is refused; a
// shell or an interpreter of scripts is found by the gate at its first exec
// by another user (`dropShared`).
bool GateLink::markable(int fd, const FileFacts& file) const {
  if (!file.regular || known(idOf(file)) || marked_.size() >= kMaxMarks) return false;
  return !files_.isLoader(fd, file);
}

void GateLink::add(Fd file) {
  auto opened = files_.fileFacts(file.get());
  if (!opened || !markable(file.get(), *opened)) return;
  int32_t number = nextNumber_++;
  if (greeted_) send({GateMessage::mark, number}, file.get());
  marked_.emplace(idOf(*opened), Marked{std::move(file), number});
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
