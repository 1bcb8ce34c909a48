#include "tunnel/core.h"

#include "sys/daemon.h"
#include "sys/file.h"
#include "sys/names.h"
#include "sys/path.h"

bool isCoreCmdline(const std::vector<std::string>& args) {
  return args.size() >= 2 && baseName(args[0]) == kCoreName && args[1] == kInterface;
}

std::optional<ProcessHandle> coreProcess(pid_t pid) {
  return openRecognised(pid, isCoreCmdline);
}

namespace {

constexpr std::chrono::milliseconds kStopLimit{1500};

}  // namespace

std::vector<pid_t> corePIDs() { return daemonPIDs(kCorePidFile, isCoreCmdline); }

// The core outlives this action; later actions find it through the PID file.
Result<> startCore(const std::string& corePath) {
  auto core = spawnDaemon({corePath, kInterface}, {});
  if (!core) return std::unexpected(core.error());
  if (auto recorded = recordDaemon(std::move(*core), kCorePidFile, Unrecorded::kill); !recorded)
    return wrap("не удалось записать pid ядра: ", recorded.error());
  return {};
}

void stopCore() {
  stopRecognised(corePIDs(), isCoreCmdline, kStopLimit);
  (void)removeFile(kCorePidFile);
  (void)removeFile(kUapiSocket);
}
