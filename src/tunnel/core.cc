#include "tunnel/core.h"

#include "sys/daemon.h"
#include "sys/file.h"
#include "sys/names.h"
#include "sys/path.h"

bool isCoreCmdline(const std::vector<std::string>& args) {
  return args.size() >= 2 && baseName(args[0]) == kCoreName && args[1] == kInterface;
}

namespace {

constexpr std::chrono::milliseconds kStopLimit{1500};

}  // namespace

// Anyone can start a program whose command line reads like a core's; root
// would signal it and wait for it to end. Without a record (an up killed
// between the core's start and the record, or a core an older helper
// started) `down` knows no core path to go by, and the owner alone decides:
// no user can start a root process.
Runner coreRunner() { return Runner::root(recordedProgram(kCoreProgramFile)); }

std::optional<ProcessHandle> coreProcess(pid_t pid) {
  return openDaemon(pid, isCoreCmdline, coreRunner());
}

std::vector<pid_t> corePIDs() { return daemonPIDs(kCorePidFile, isCoreCmdline, coreRunner()); }

// The core outlives this action; later actions find it through the PID file
// and know it by the program record.
Result<> startCore(const std::string& corePath) {
  auto core = spawnDaemon({corePath, kInterface}, {});
  if (!core) return std::unexpected(core.error());
  // The executable as the kernel runs it, not the path: that may be a link,
  // or be replaced while the core runs. Without the record the stop still
  // finds the core by its owner, so a failure to write it is no failure.
  (void)recordProgram(core->pid(), kCoreProgramFile);
  if (auto recorded = recordDaemon(std::move(*core), kCorePidFile, Unrecorded::kill); !recorded)
    return wrap("не удалось записать pid ядра: ", recorded.error());
  return {};
}

void stopCore() {
  Runner runner = coreRunner();
  stopRecognised(daemonPIDs(kCorePidFile, isCoreCmdline, runner), isCoreCmdline, kStopLimit,
                 runner);
  (void)removeFile(kCorePidFile);
  // After the stop: a record removed first would widen it to any root core.
  (void)removeFile(kCoreProgramFile);
  (void)removeFile(kCoreProgramTemp);
  (void)removeFile(kUapiSocket);
}
