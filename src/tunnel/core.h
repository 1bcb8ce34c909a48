#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "sys/error.h"
#include "sys/names.h"
#include "sys/pidfd.h"


/// True when a command line is a tunnel core's: argument 0 ends in
/// "/korvelin-core" (or is that name) and argument 1 is "korvelin".
bool isCoreCmdline(const std::vector<std::string>& args);

/// A handle on `pid` when that process is a tunnel core.
std::optional<ProcessHandle> coreProcess(pid_t pid);

/// The recorded core first, then every other core found in /proc; each once.
std::vector<pid_t> corePIDs();

/// Stops every core (SIGTERM, 1.5 s of 50 ms polls, SIGKILL) and removes the
/// PID file and the control socket. Never fails.
void stopCore();

/// Starts `<corePath> korvelin` and records its PID in the core PID file
/// (0600); the core outlives this process. A core whose PID cannot be
/// recorded is killed: "не удалось записать pid ядра: ...".
Result<> startCore(const std::string& corePath);
