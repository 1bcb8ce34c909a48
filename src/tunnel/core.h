#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "sys/daemon.h"
#include "sys/error.h"
#include "sys/fd.h"
#include "sys/names.h"
#include "sys/pidfd.h"

/// True when a command line is a tunnel core's: argument 0 ends in
/// "/korvelin-core" (or is that name) and argument 1 is "korvelin".
bool isCoreCmdline(const std::vector<std::string>& args);

/// Who runs a tunnel core: root (real and effective UID), from the executable
/// file that kCoreProgramFile records, or from any when it records none.
Runner coreRunner();

/// A handle on `pid` when that process is a tunnel core: coreRunner takes
/// it, then isCoreCmdline.
std::optional<ProcessHandle> coreProcess(pid_t pid);

/// The recorded core first, then every other core found in /proc; each once.
std::vector<pid_t> corePIDs();

/// Stops every core (SIGTERM, up to 1.5 s for them to end, SIGKILL) and
/// removes the PID file, the program record and the control socket. Never fails.
void stopCore();

/// The first half of stopCore: SIGTERM to every core.
Stopping signalCores();

/// The second half: waits for the signalled cores, SIGKILL to those left,
/// then removes the files.
void endCores(Stopping cores);

/// The core's executable, checked and held open for its start.
struct CoreProgram {
  std::string path;  ///< as the caller named it: the core's argument 0
  Fd file;           ///< what the path led to when it was checked
};

/// Opens the core at `corePath` when root may run it: the path's last
/// component is kCoreName and openTrusted takes it. Errors read
/// "недоверенное ядро <path>: <reason>", or "exec <path>: <system reason>"
/// where the path leads nowhere.
Result<CoreProgram> openCore(const std::string& corePath);

/// Starts `<path> korvelin` from the file `core` holds, in "/" with standard
/// input from /dev/null, records the executable it runs in kCoreProgramFile
/// and its PID in the core PID file (both 0600); the core outlives this
/// process. A core whose PID cannot be recorded is killed:
/// "не удалось записать pid ядра: ...".
Result<> startCore(const CoreProgram& core);
