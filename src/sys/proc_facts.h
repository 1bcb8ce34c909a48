#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Facts about the processes, or the members of one cgroup, read afresh from
// the kernel's files in /proc each time. They never fail: a process that has
// gone or a file that does not parse gives the value that stands for unknown.

/// The PIDs listed in /proc, in directory order.
std::vector<pid_t> processIDs();

/// The arguments in "/proc/<pid>/cmdline": trailing NULs removed, split at each
/// NUL (empty arguments inside stay). Nothing when the file cannot be read.
std::optional<std::vector<std::string>> readCmdline(pid_t pid);

/// Waits (briefly, in 1 ms steps) until a child just started shows its new
/// command line: the spawn returns before the kernel has set up the exec's
/// arguments, and a process with an empty command line is recognised by no one.
void awaitCmdline(pid_t pid);

/// An executable file as a process runs it: the file's device and inode, and
/// the text of the process's "exe" link.
struct ExecutableFile {
  dev_t device = 0;
  ino_t inode = 0;
  std::string link;
};

/// The executable file of `pid`; nothing when unknown.
std::optional<ExecutableFile> procExecutable(pid_t pid);
/// The executable file of this process.
std::optional<ExecutableFile> ownExecutable();

/// The executable's path from "/proc/<pid>/exe", without the " (deleted)"
/// mark of a file removed or replaced since; empty when unknown.
std::string procExe(int pid);
/// The real UID from "/proc/<pid>/status"; -1 when unknown.
int procUID(int pid);
/// The parent's PID from "/proc/<pid>/stat"; 0 when unknown.
int procParent(int pid);
/// The start time from "/proc/<pid>/stat" as the kernel writes it; empty when unknown.
std::string procStart(int pid);
/// The cgroup v2 path from "/proc/<pid>/cgroup", "/" for the root group; empty when unknown.
std::string procCgroup(int pid);
/// The PIDs listed in `dir`/cgroup.procs, in file order; empty when unreadable.
std::vector<int> cgroupPIDs(const std::string& dir);

// The same, as pure functions of the files' content.

/// Splits cmdline content as `readCmdline` does.
std::vector<std::string> splitCmdline(std::string content);
/// The mark the kernel puts after an "exe" link whose file was removed or
/// replaced since the process started it.
inline constexpr std::string_view kDeletedMark = " (deleted)";
/// A link target without one trailing kDeletedMark.
std::string withoutDeleted(std::string target);
/// The second field of the first "Uid:" line that has one; -1 when none parses.
int parseUID(std::string_view status);
/// Field 4 of a stat line; 0 when missing.
int parseParent(std::string_view stat);
/// Field 22 of a stat line, as written; empty when missing.
std::string parseStart(std::string_view stat);
/// The path of the first "0::" line; empty when there is none.
std::string parseCgroup(std::string_view cgroup);
/// Every field that is a decimal integer, in order.
std::vector<int> parsePIDs(std::string_view procs);
