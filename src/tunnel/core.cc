#include "tunnel/core.h"

#include <signal.h>

#include <algorithm>
#include <thread>

#include "sys/file.h"
#include "sys/path.h"
#include "sys/process.h"
#include "sys/strings.h"

bool isCoreCmdline(const std::vector<std::string>& args) {
  return args.size() >= 2 && baseName(args[0]) == "korvelin-core" && args[1] == kInterface;
}

std::optional<ProcessHandle> coreProcess(pid_t pid) {
  return openRecognised(pid, isCoreCmdline);
}

namespace {

std::optional<pid_t> recordedPID() {
  auto content = readFile(kCorePidFile);
  if (!content) return std::nullopt;
  auto pid = parseInt(trimSpace(*content));
  if (!pid || *pid < INT32_MIN || *pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

}  // namespace

std::vector<pid_t> corePIDs() {
  std::vector<pid_t> found;
  if (auto pid = recordedPID(); pid && coreProcess(*pid)) found.push_back(*pid);
  for (pid_t pid : processIDs()) {
    if (std::find(found.begin(), found.end(), pid) == found.end() && coreProcess(pid))
      found.push_back(pid);
  }
  return found;
}

// The core outlives this action; later actions find it through the PID file.
Result<> startCore(const std::string& corePath) {
  auto core = Child::spawn({corePath, kInterface}, {});
  if (!core) return std::unexpected(core.error());
  auto written = writeFile(kCorePidFile, std::to_string(core->pid()) + "\n", 0600);
  if (!written) {
    core->kill();
    core->release();
    return wrap("не удалось записать pid ядра: ", written.error());
  }
  awaitCmdline(core->pid());
  core->release();
  return {};
}

void stopCore() {
  std::vector<ProcessHandle> waiting;
  for (pid_t pid : corePIDs()) {
    // Recognised again right before the signal: the handle is then bound to
    // the process that showed the core's command line.
    if (auto core = coreProcess(pid)) {
      core->signal(SIGTERM);
      waiting.push_back(std::move(*core));
    }
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(1500);
  while (!waiting.empty() && Clock::now() < deadline) {
    std::erase_if(waiting, [](const ProcessHandle& p) { return !p.alive(); });
    if (!waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const auto& p : waiting) p.signal(SIGKILL);
  (void)removeFile(kCorePidFile);
  (void)removeFile(kUapiSocket);
}
