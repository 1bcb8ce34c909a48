#include "sys/daemon.h"

#include <signal.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "sys/file.h"
#include "sys/pidfd.h"
#include "sys/strings.h"

namespace {

constexpr std::chrono::milliseconds kStopPoll{50};

}  // namespace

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

std::vector<pid_t> daemonPIDs(const std::string& pidFile, Recognise recognise) {
  std::vector<pid_t> found;
  if (pid_t pid = recordedPID(pidFile); openRecognised(pid, recognise)) found.push_back(pid);
  for (pid_t pid : processIDs()) {
    if (std::find(found.begin(), found.end(), pid) == found.end() && openRecognised(pid, recognise))
      found.push_back(pid);
  }
  return found;
}

void stopRecognised(const std::vector<pid_t>& pids, Recognise recognise,
                    std::chrono::milliseconds limit) {
  std::vector<ProcessHandle> waiting;
  for (pid_t pid : pids) {
    if (auto process = openRecognised(pid, recognise)) {
      process->signal(SIGTERM);
      waiting.push_back(std::move(*process));
    }
  }
  auto deadline = Clock::now() + limit;
  while (!waiting.empty() && Clock::now() < deadline) {
    std::erase_if(waiting, [](const ProcessHandle& p) { return !p.alive(); });
    if (!waiting.empty()) std::this_thread::sleep_for(kStopPoll);
  }
  for (const auto& p : waiting) p.signal(SIGKILL);
}
