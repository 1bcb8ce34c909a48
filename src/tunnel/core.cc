#include "tunnel/core.h"

#include <cstring>

#include "sys/daemon.h"
#include "sys/file.h"
#include "sys/names.h"
#include "sys/path.h"
#include "sys/trusted_file.h"

bool isCoreCmdline(const std::vector<std::string>& args) {
  return args.size() >= 2 && baseName(args[0]) == kCoreName && args[1] == kInterface;
}

namespace {

constexpr std::chrono::milliseconds kStopLimit{1500};
constexpr char kUntrustedCore[] = "недоверенное ядро ";

std::string distrust(const Untrusted& why) {
  switch (why.fault) {
    case Untrusted::Fault::owner:
      return why.where + " принадлежит не root";
    case Untrusted::Fault::writable:
      return why.where + " доступен на запись не только root";
    case Untrusted::Fault::notRegular:
      return why.where + " — не обычный файл";
    case Untrusted::Fault::lookup:
      break;
  }
  return std::strerror(why.err);
}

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

// Root runs what the caller names, and any program of the session may be
// the caller: only a file that root alone can have put in place counts. A
// path that leads nowhere keeps the error its start would have given.
Result<CoreProgram> openCore(const std::string& corePath) {
  if (baseName(corePath) != kCoreName)
    return fail(kUntrustedCore + corePath + ": имя не " + kCoreName);
  auto file = openTrusted(corePath);
  if (!file && file.error().fault == Untrusted::Fault::lookup)
    return std::unexpected(sysError("exec", corePath, file.error().err));
  if (!file) return fail(kUntrustedCore + corePath + ": " + distrust(file.error()));
  return CoreProgram{corePath, std::move(*file)};
}

// The core outlives this action; later actions find it through the PID file
// and know it by the program record. It runs from the descriptor that was
// checked, so nothing can take the file's place in between, and from "/",
// so that it holds no directory of the caller's busy.
Result<> startCore(const CoreProgram& core) {
  auto started = spawnDaemon({core.path, kInterface}, {.program = core.file.get(), .workDir = "/"});
  if (!started) return std::unexpected(started.error());
  // The executable as the kernel runs it, not the path: that may be a link,
  // or be replaced while the core runs. Without the record the stop still
  // finds the core by its owner, so a failure to write it is no failure.
  (void)recordProgram(started->pid(), kCoreProgramFile);
  if (auto recorded = recordDaemon(std::move(*started), kCorePidFile, Unrecorded::kill); !recorded)
    return wrap("не удалось записать pid ядра: ", recorded.error());
  return {};
}

Stopping signalCores() {
  Runner runner = coreRunner();
  return signalRecognised(daemonPIDs(kCorePidFile, isCoreCmdline, runner), isCoreCmdline,
                          kStopLimit, runner);
}

void endCores(Stopping cores) {
  finishStop(std::move(cores));
  (void)removeFile(kCorePidFile);
  // After the stop: a record removed first would widen it to any root core.
  (void)removeFile(kCoreProgramFile);
  (void)removeFile(kCoreProgramTemp);
  (void)removeFile(kUapiSocket);
}

void stopCore() { endCores(signalCores()); }
