#include "sys/daemon.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

#include "sys/clock.h"
#include "sys/file.h"
#include "sys/names.h"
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

bool runsAsRoot(pid_t pid) {
  auto status = readFile("/proc/" + std::to_string(pid) + "/status");
  return status && rootUIDs(*status);
}

bool runsProgram(pid_t pid, const FileId& program) {
  auto exe = procExecutable(pid);
  return exe && FileId{exe->device, exe->inode} == program;
}

// Device and inode numbers use all 64 bits (overlayfs puts its layer's
// number in an inode's high bits): no signed parse takes every one.
std::optional<uint64_t> decimalField(std::string_view text) {
  uint64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const Runner Runner::anyone{};
const Runner Runner::thisProgramAsRoot{.kind = Kind::thisProgramAsRoot};

Runner Runner::root(std::optional<FileId> program) {
  if (!program) return {.kind = Kind::root};
  return {.kind = Kind::rootFrom, .program = *program};
}

bool rootUIDs(std::string_view status) {
  for (std::string_view line : splitAll(status, '\n')) {
    if (!line.starts_with("Uid:")) continue;
    auto f = fields(line);
    return f.size() >= 3 && f[1] == "0" && f[2] == "0";
  }
  return false;
}

bool runsAs(pid_t pid, const Runner& runner) {
  switch (runner.kind) {
    case Runner::Kind::anyone:
      return true;
    case Runner::Kind::thisProgramAsRoot:
      return runsThisProgramAsRoot(pid);
    case Runner::Kind::root:
      return runsAsRoot(pid);
    case Runner::Kind::rootFrom:
      return runsAsRoot(pid) && runsProgram(pid, runner.program);
  }
  return false;
}

std::string programRecordText(const FileId& program) {
  return std::to_string(program.device) + " " + std::to_string(program.inode) + "\n";
}

std::optional<FileId> parseProgramRecord(std::string_view text) {
  auto f = fields(text);
  if (f.size() != 2) return std::nullopt;
  auto device = decimalField(f[0]);
  auto inode = decimalField(f[1]);
  if (!device || !inode) return std::nullopt;
  FileId program{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)};
  // Only the exact line this program writes: anything else was not written by it.
  if (programRecordText(program) != text) return std::nullopt;
  return program;
}

Result<> recordProgram(pid_t pid, const std::string& file) {
  auto exe = procExecutable(pid);
  if (!exe) return fail("exe " + std::to_string(pid) + ": " + std::strerror(ESRCH));
  return replaceFile(file, file + kTempSuffix, programRecordText({exe->device, exe->inode}), 0600);
}

std::optional<FileId> recordedProgram(const std::string& file) {
  auto text = readFile(file);
  return text ? parseProgramRecord(*text) : std::nullopt;
}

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

std::optional<ProcessHandle> openDaemon(pid_t pid, Recognise recognise, const Runner& runner) {
  if (pid <= 1) return std::nullopt;
  auto handle = ProcessHandle::open(pid);
  // Owner and program before the command line: reading another user's
  // arguments goes through that process's memory, which its owner can make
  // block (a page backed by a FUSE file that never answers), and a look-alike
  // would then hold up every up and down.
  if (!handle || !runsAs(pid, runner)) return std::nullopt;
  auto args = readCmdline(pid);
  if (!args || !recognise(*args) || !handle->alive()) return std::nullopt;
  return handle;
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

std::vector<pid_t> daemonPIDs(const std::string& pidFile, Recognise recognise,
                              const Runner& runner) {
  std::vector<pid_t> found;
  if (pid_t pid = recordedPID(pidFile); openDaemon(pid, recognise, runner)) found.push_back(pid);
  for (pid_t pid : processIDs()) {
    if (std::find(found.begin(), found.end(), pid) == found.end() &&
        openDaemon(pid, recognise, runner))
      found.push_back(pid);
  }
  return found;
}

Stopping signalRecognised(const std::vector<pid_t>& pids, Recognise recognise,
                          std::chrono::milliseconds limit, const Runner& runner) {
  Stopping stopping;
  for (pid_t pid : pids) {
    if (auto process = openDaemon(pid, recognise, runner)) {
      process->signal(SIGTERM);
      stopping.processes.push_back(std::move(*process));
    }
  }
  stopping.deadline = Clock::now() + limit;
  return stopping;
}

void finishStop(Stopping stopping) {
  awaitEnds(stopping.processes, stopping.deadline);
  for (const auto& p : stopping.processes) p.signal(SIGKILL);
}

void stopRecognised(const std::vector<pid_t>& pids, Recognise recognise,
                    std::chrono::milliseconds limit, const Runner& runner) {
  finishStop(signalRecognised(pids, recognise, limit, runner));
}
