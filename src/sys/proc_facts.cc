#include "sys/proc_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <optional>

#include "sys/file.h"
#include "sys/strings.h"

namespace {

std::string procFile(int pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

std::optional<int> parseSmallInt(std::string_view text) {
  auto value = parseInt(text);
  if (!value || *value < INT_MIN || *value > INT_MAX) return std::nullopt;
  return static_cast<int>(*value);
}

// The fields after the command name. The name stands in parentheses and may
// itself hold blanks and ")", so the cut is made at the last ")"; the first
// field after it is the kernel's field 3, the state.
std::vector<std::string_view> statFields(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close != std::string_view::npos) stat.remove_prefix(close + 1);
  return fields(stat);
}

// /proc, opened once for the life of the process: the watcher reads one
// executable link for every process at every scan, and each read relative to
// this descriptor walks one path element less than from the root. -1 when
// /proc could not be opened; the links are then read by their full path.
int procDir() {
  static const int dir = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return dir;
}

std::string readOrEmpty(const std::string& path) {
  auto content = readFile(path);
  return content ? std::move(*content) : std::string();
}

std::optional<ExecutableFile> executableOf(const std::string& procEntry) {
  std::string exe = procEntry + "/exe";
  struct stat file {};
  char link[PATH_MAX];
  ssize_t n = ::readlink(exe.c_str(), link, sizeof link);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof link || ::stat(exe.c_str(), &file) != 0)
    return std::nullopt;
  return ExecutableFile{file.st_dev, file.st_ino, std::string(link, static_cast<size_t>(n))};
}

}  // namespace

std::string withoutDeleted(std::string target) {
  if (target.ends_with(kDeletedMark)) target.resize(target.size() - kDeletedMark.size());
  return target;
}

int parseUID(std::string_view status) {
  for (std::string_view line : splitAll(status, '\n')) {
    if (!line.starts_with("Uid:")) continue;
    auto f = fields(line);
    if (f.size() < 2) continue;
    return parseSmallInt(f[1]).value_or(-1);
  }
  return -1;
}

int parseParent(std::string_view stat) {
  auto f = statFields(stat);
  return f.size() < 2 ? 0 : parseSmallInt(f[1]).value_or(0);
}

std::string parseStart(std::string_view stat) {
  auto f = statFields(stat);
  return f.size() < 20 ? std::string() : std::string(f[19]);
}

std::string parseCgroup(std::string_view cgroup) {
  for (std::string_view line : splitAll(cgroup, '\n'))
    if (line.starts_with("0::")) return std::string(line.substr(3));
  return "";
}

std::vector<int> parsePIDs(std::string_view procs) {
  std::vector<int> pids;
  for (std::string_view field : fields(procs))
    if (auto pid = parseSmallInt(field)) pids.push_back(*pid);
  return pids;
}

std::string procExe(int pid) {
  // Path and link text on the stack: the only allocation is the result's.
  constexpr std::string_view kPrefix = "/proc/", kSuffix = "/exe";
  char path[kPrefix.size() + 11 + kSuffix.size() + 1];  // 11: the digits of INT_MIN
  char* end = std::to_chars(path + kPrefix.size(), std::end(path), pid).ptr;
  kPrefix.copy(path, kPrefix.size());
  *std::copy(kSuffix.begin(), kSuffix.end(), end) = '\0';
  int dir = procDir();
  const char* name = dir >= 0 ? path + kPrefix.size() : path;
  char target[PATH_MAX];
  ssize_t n = ::readlinkat(dir >= 0 ? dir : AT_FDCWD, name, target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
  return withoutDeleted(std::string(target, static_cast<size_t>(n)));
}

int procUID(int pid) { return parseUID(readOrEmpty(procFile(pid, "status"))); }

int procParent(int pid) { return parseParent(readOrEmpty(procFile(pid, "stat"))); }

std::string procStart(int pid) { return parseStart(readOrEmpty(procFile(pid, "stat"))); }

std::string procCgroup(int pid) { return parseCgroup(readOrEmpty(procFile(pid, "cgroup"))); }

std::vector<int> cgroupPIDs(const std::string& dir) {
  return parsePIDs(readOrEmpty(dir + "/cgroup.procs"));
}

void awaitCmdline(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    auto args = readCmdline(pid);
    if (!args || !args->front().empty()) return;
    ::usleep(1000);
  }
}

std::vector<std::string> splitCmdline(std::string content) {
  while (!content.empty() && content.back() == '\0') content.pop_back();
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    size_t nul = content.find('\0', start);
    args.push_back(content.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  return args;
}

std::optional<std::vector<std::string>> readCmdline(pid_t pid) {
  auto content = readFile(procFile(pid, "cmdline"));
  if (!content) return std::nullopt;
  return splitCmdline(std::move(*content));
}

std::optional<ExecutableFile> procExecutable(pid_t pid) {
  return executableOf("/proc/" + std::to_string(pid));
}

std::optional<ExecutableFile> ownExecutable() { return executableOf("/proc/self"); }

std::vector<pid_t> processIDs() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  // readdir ends with nothing on a failure as at the end: what was listed stands.
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (auto pid = parseInt(entry->d_name)) pids.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(proc);
  return pids;
}
