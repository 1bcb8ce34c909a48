#include "split/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "sys/names.h"
#include "sys/proc_facts.h"
#include "sys/fd.h"
#include "sys/file.h"
#include "sys/path.h"
#include "sys/strings.h"

std::string cgroupRoot(const std::string& mount) {
  for (std::string candidate : {mount, joinPath(mount, "unified")}) {
    struct stat st;
    if (::stat(joinPath(candidate, "cgroup.controllers").c_str(), &st) == 0) return candidate;
  }
  return "";
}

std::string splitDir(const std::string& mount) {
  std::string root = cgroupRoot(mount);
  return root.empty() ? "" : joinPath(root, kGroupName);
}

std::string nftCgroupPath(std::string_view dir) {
  std::string_view mount = kCgroupMount;
  if (dir.starts_with(mount) && dir.substr(mount.size()).starts_with('/'))
    dir.remove_prefix(mount.size() + 1);
  return std::string(dir);
}

Result<> writeProcs(const std::string& dir, int pid) {
  std::string file = joinPath(dir, "cgroup.procs");
  Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open", file, errno));
  // One write: the kernel takes one PID per write and moves the whole process.
  std::string line = std::to_string(pid) + "\n";
  if (::write(fd.get(), line.data(), line.size()) < 0)
    return std::unexpected(sysError("write", file, errno));
  return {};
}

std::string formatOrigins(const OriginTable& table) {
  std::string text;
  for (const auto& [pid, from] : table)
    text += std::to_string(pid) + " " + from.start + " " + from.path + "\n";
  return text;
}

OriginTable parseOrigins(std::string_view text) {
  OriginTable table;
  for (std::string_view line : splitAll(text, '\n')) {
    size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    auto pid = parseInt(line.substr(0, first));
    if (!pid || *pid < INT32_MIN || *pid > INT32_MAX) continue;
    table[static_cast<int>(*pid)] = origin{std::string(line.substr(first + 1, second - first - 1)),
                                           std::string(line.substr(second + 1))};
  }
  return table;
}

OriginTable readOrigins(const std::string& file) {
  auto text = readFile(file);
  return text ? parseOrigins(*text) : OriginTable{};
}

void writeOrigins(const OriginTable& table, const std::string& file) {
  // Through a temporary name: a restore after a crash must find the old
  // record or the new one, never half of it.
  (void)replaceFile(file, file + kTempSuffix, formatOrigins(table), 0600);
}

void appendOrigin(int pid, const origin& from, const std::string& file) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  // One write, so a crash leaves the whole line or none of it.
  std::string line = formatOrigins({{pid, from}});
  (void)!::write(fd.get(), line.data(), line.size());
}

std::optional<std::string> returnPath(int pid, const OriginTable& table, const Lineage& lineage,
                                      const std::function<bool(int)>& stays) {
  constexpr int kMaxWalk = 64;
  std::string back;
  int current = pid;
  for (int step = 0; current > 1 && step < kMaxWalk; ++step) {
    // A record counts only while the start time read now is the recorded
    // one: otherwise the PID belongs to another process by now.
    auto entry = table.find(current);
    if (back.empty() && entry != table.end() && lineage.start(current) == entry->second.start)
      back = entry->second.path;
    if (stays && stays(current)) return std::nullopt;
    if (!stays && !back.empty()) break;
    current = lineage.parent(current);
  }
  return back.empty() ? "/" : back;
}

void restoreOne(const std::string& root, int pid, std::string path) {
  // A group removed since the capture, or one that now hands its
  // controllers to child groups and so takes no processes, is passed over.
  for (;;) {
    if (writeProcs(joinPath(root, path), pid)) return;
    if (path == "/" || path == "." || path.empty()) return;
    path = parentPath(path);
  }
}

void restoreSplit(const std::string& mount, const std::string& file) {
  std::string dir = splitDir(mount);
  if (dir.empty()) return;
  std::string root = parentPath(dir);
  OriginTable table = readOrigins(file);
  // A child forked in the group has no record of its own: it goes where its
  // nearest recorded ancestor came from, into the user's session with it.
  const Lineage lineage{procStart, procParent};
  for (int pid : cgroupPIDs(dir)) restoreOne(root, pid, *returnPath(pid, table, lineage));
  ::rmdir(dir.c_str());
  (void)removeFile(file);
}
