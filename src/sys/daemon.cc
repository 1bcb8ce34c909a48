#include "sys/daemon.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "sys/clock.h"
#include "sys/file.h"
#include "sys/pidfd.h"
#include "sys/proc_facts.h"
#include "sys/strings.h"

namespace {

// Waits on the handles together until each process has ended or the deadline
// passes: a pidfd turns readable at its process's end, so the wait ends with
// the last of them rather than at the next look. Those still running stay.
void awaitEnds(std::vector<ProcessHandle>& waiting, Clock::time_point deadline) {
  for (;;) {
    std::erase_if(waiting, [](const ProcessHandle& p) { return !p.alive(); });
    auto left = millisLeft(deadline);
    if (waiting.empty() || left <= 0) return;
    std::vector<pollfd> ends;
    for (const ProcessHandle& p : waiting) ends.push_back({.fd = p.fd(), .events = POLLIN});
    ::poll(ends.data(), ends.size(), static_cast<int>(left));
  }
}

}  // namespace

bool sameExecutable(const ExecutableFile& self, const ExecutableFile& other) {
  if (self.device == other.device && self.inode == other.inode) return true;
  return other.link.size() == self.link.size() + kDeletedMark.size() &&
         other.link.starts_with(self.link) && other.link.ends_with(kDeletedMark);
}

bool runsThisProgramAsRoot(pid_t pid) {
  // The real UID, not the owner of /proc/<pid>: a process that makes itself
  // non-dumpable shows root there.
  if (procUID(pid) != 0) return false;
  auto self = ownExecutable();
  auto other = procExecutable(pid);
  return self && other && sameExecutable(*self, *other);
}

std::optional<ProcessHandle> openDaemon(pid_t pid, Recognise recognise, Runner runner) {
  // Read between the handle's opening and the check that the process still
  // lives, like the command line, so they are facts of the process signalled.
  return openRecognised(pid, [&](const std::vector<std::string>& args) {
    return recognise(args) && (runner == Runner::anyone || runsThisProgramAsRoot(pid));
  });
}

Result<Child> spawnDaemon(const std::vector<std::string>& argv, const SpawnOptions& options) {
  auto child = Child::spawn(argv, options);
  if (!child) return std::unexpected(child.error());
  awaitCmdline(child->pid());
  return child;
}

Result<> recordDaemon(Child daemon, const std::string& pidFile, Unrecorded unrecorded) {
  auto written = writeFile(pidFile, std::to_string(daemon.pid()) + "\n", 0600);
  if (!written && unrecorded == Unrecorded::kill) daemon.kill();
  daemon.release();
  return written;
}

pid_t parsePidFile(std::string_view text) {
  auto pid = parseInt(trimSpace(text));
  return pid && *pid <= INT_MAX && *pid >= INT_MIN ? static_cast<pid_t>(*pid) : 0;
}

pid_t recordedPID(const std::string& pidFile) {
  auto text = readFile(pidFile);
  return text ? parsePidFile(*text) : 0;
}

std::vector<pid_t> daemonPIDs(const std::string& pidFile, Recognise recognise, Runner runner) {
  std::vector<pid_t> found;
  if (pid_t pid = recordedPID(pidFile); openDaemon(pid, recognise, runner)) found.push_back(pid);
  for (pid_t pid : processIDs()) {
    if (std::find(found.begin(), found.end(), pid) == found.end() &&
        openDaemon(pid, recognise, runner))
      found.push_back(pid);
  }
  return found;
}

void stopRecognised(const std::vector<pid_t>& pids, Recognise recognise,
                    std::chrono::milliseconds limit, Runner runner) {
  std::vector<ProcessHandle> waiting;
  for (pid_t pid : pids) {
    if (auto process = openDaemon(pid, recognise, runner)) {
      process->signal(SIGTERM);
      waiting.push_back(std::move(*process));
    }
  }
  awaitEnds(waiting, Clock::now() + limit);
  for (const auto& p : waiting) p.signal(SIGKILL);
}
