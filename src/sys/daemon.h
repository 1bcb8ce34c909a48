#pragma once

// The helper's long-running children, the tunnel core and the split watcher:
// started here and recorded in a PID file, they outlive the action that
// started them; later actions find them again by their command line, never
// by a PID alone, and stop them.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"
#include "sys/pidfd.h"
#include "sys/proc_facts.h"
#include "sys/process.h"

/// Tells a daemon's command line ("/proc/<pid>/cmdline", split) from any other.
using Recognise = bool (*)(const std::vector<std::string>& args);

/// Starts `argv` and waits until the new program's command line shows, so
/// that from then on a stop recognises it. The child is killed and reaped
/// with its Child unless recordDaemon lets it go.
Result<Child> spawnDaemon(const std::vector<std::string>& argv, const SpawnOptions& options);

/// What becomes of a daemon whose PID file cannot be written: killed, or
/// left running for a later stop to find by its command line alone.
enum class Unrecorded { kill, keep };

/// Writes the daemon's PID to `pidFile` (mode 0600) and lets it go: it
/// outlives this process. The error is the PID file's.
Result<> recordDaemon(Child daemon, const std::string& pidFile, Unrecorded unrecorded);

/// The PID in a PID file's text; 0 when it is no integer in the range of int.
pid_t parsePidFile(std::string_view text);

/// The PID that `pidFile` records; 0 when the file is missing or holds none.
pid_t recordedPID(const std::string& pidFile);

/// Who runs a daemon. The core is another program, known by its command line
/// alone; the watcher is this very program run as root, where anyone can
/// start a process whose command line merely looks like it.
enum class Runner { anyone, thisProgramAsRoot };

/// The recorded PID first when `recognise` takes that process, then every
/// other such process listed in /proc; each once.
std::vector<pid_t> daemonPIDs(const std::string& pidFile, Recognise recognise,
                              Runner runner = Runner::anyone);

/// Stops the processes among `pids` that `recognise` takes. Each is
/// recognised again right before its SIGTERM, so the handle the signal goes
/// through is bound to the process that showed the command line. They get up
/// to `limit`, together, to end, waited on through their pidfds; those left
/// get SIGKILL.
void stopRecognised(const std::vector<pid_t>& pids, Recognise recognise,
                    std::chrono::milliseconds limit, Runner runner = Runner::anyone);

/// A handle on `pid` when `recognise` takes its command line and `runner`
/// its owner and program (see openRecognised).
std::optional<ProcessHandle> openDaemon(pid_t pid, Recognise recognise, Runner runner);

/// True when `other` is the same file as `self`: the same device and inode,
/// or, when the file was replaced after `other` started it (an upgrade),
/// the path of `self` that the kernel marks " (deleted)".
bool sameExecutable(const ExecutableFile& self, const ExecutableFile& other);

/// True when `pid` runs with real UID 0 from the same executable file as this
/// process.
bool runsThisProgramAsRoot(pid_t pid);
