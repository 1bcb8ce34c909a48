#pragma once

// The helper's long-running children, the tunnel core and the split watcher:
// started here and recorded in a PID file, they outlive the action that
// started them; later actions find them again by who runs them and their
// command line, never by a PID alone, and stop them.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/clock.h"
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

/// A file as stat names it: its device and inode.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

/// Who runs a daemon. Root signals what it recognises and waits for it, so
/// a process that anyone can start with the right command line must not
/// count. The watcher is this very program run as root; the core is another
/// program, known by the device and inode of the file that `up` started
/// (rootFrom), or by its owner alone where no such record exists.
struct Runner {
  enum class Kind { anyone, thisProgramAsRoot, root, rootFrom };
  Kind kind = Kind::anyone;
  FileId program{};  ///< the executable of rootFrom

  /// The command line decides alone.
  static const Runner anyone;
  /// Real UID 0 and the executable of this process (see runsThisProgramAsRoot).
  static const Runner thisProgramAsRoot;
  /// Real and effective UID 0, and the executable `program` when it is known.
  static Runner root(std::optional<FileId> program);
};

/// The recorded PID first when `recognise` takes that process, then every
/// other such process listed in /proc; each once.
std::vector<pid_t> daemonPIDs(const std::string& pidFile, Recognise recognise,
                              const Runner& runner = Runner::anyone);

/// Daemons that got SIGTERM, and the moment by which they are to have ended.
struct Stopping {
  std::vector<ProcessHandle> processes;
  Clock::time_point deadline{};
};

/// The first half of stopRecognised: SIGTERM to those of `pids` that
/// `recognise` takes, each recognised again right before its signal, and
/// `limit` from now for them to end. The caller may do other work meanwhile.
Stopping signalRecognised(const std::vector<pid_t>& pids, Recognise recognise,
                          std::chrono::milliseconds limit, const Runner& runner = Runner::anyone);

/// The second half: waits through their pidfds until each has ended or the
/// deadline has passed, then SIGKILL to those left.
void finishStop(Stopping stopping);

/// Stops the processes among `pids` that `recognise` takes. Each is
/// recognised again right before its SIGTERM, so the handle the signal goes
/// through is bound to the process that showed the command line. They get up
/// to `limit`, together, to end, waited on through their pidfds; those left
/// get SIGKILL.
void stopRecognised(const std::vector<pid_t>& pids, Recognise recognise,
                    std::chrono::milliseconds limit, const Runner& runner = Runner::anyone);

/// A handle on `pid` when `runner` takes its owner and program and then
/// `recognise` its command line. As with openRecognised, the handle is taken
/// first and the process must still be alive after the last look, so every
/// fact read was its own.
std::optional<ProcessHandle> openDaemon(pid_t pid, Recognise recognise, const Runner& runner);

/// True when `pid` runs as `runner` asks.
bool runsAs(pid_t pid, const Runner& runner);

/// True when the "Uid:" line of a status file gives 0 as real and as effective UID.
bool rootUIDs(std::string_view status);

/// The text of a program record: device and inode in decimal, one line.
std::string programRecordText(const FileId& program);
/// The file a program record's text names; nothing unless it is exactly such a line.
std::optional<FileId> parseProgramRecord(std::string_view text);

/// Records in `file` (mode 0600, whole: a temporary `file` + ".new" renamed
/// over it) the executable file that `pid` runs, as /proc/<pid>/exe names it.
Result<> recordProgram(pid_t pid, const std::string& file);

/// The program that `file` records; nothing when it is missing or garbled.
std::optional<FileId> recordedProgram(const std::string& file);

/// True when `other` is the same file as `self`: the same device and inode,
/// or, when the file was replaced after `other` started it (an upgrade),
/// the path of `self` that the kernel marks " (deleted)".
bool sameExecutable(const ExecutableFile& self, const ExecutableFile& other);

/// True when `pid` runs with real UID 0 from the same executable file as this
/// process.
bool runsThisProgramAsRoot(pid_t pid);
