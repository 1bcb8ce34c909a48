#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "sys/daemon.h"
#include "sys/error.h"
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

/// Starts `<corePath> korvelin`, records the executable it runs in
/// kCoreProgramFile and its PID in the core PID file (both 0600); the core
/// outlives this process. A core whose PID cannot be recorded is killed:
/// "не удалось записать pid ядра: ...".
Result<> startCore(const std::string& corePath);
