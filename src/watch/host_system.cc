// The watcher's edges to the host, bound in one place: the split setup's
// operations, the kernel's feeds, the files its exec gate marks, the gate's
// start and the clock.

#include "watch/host_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "split/cgroup.h"
#include "split/exclusion_list.h"
#include "sys/names.h"
#include "sys/proc_facts.h"
#include "split/resolve.h"
#include "split/ruleset.h"
#include "split/status.h"
#include "sys/file.h"
#include "sys/pidfd.h"
#include "watch/gate/elf_role.h"
#include "watch/gate/exec_gate.h"
#include "watch/snoop/dns_snoop.h"
#include "watch/proc_events.h"

namespace {

// systemd-resolved's list of the servers it asks, in resolv.conf form.
constexpr char kResolvedServers[] = "/run/systemd/resolve/resolv.conf";

}  // namespace

std::vector<pid_t> HostSystem::processIDs() { return ::processIDs(); }
std::string HostSystem::procExe(pid_t pid) { return ::procExe(pid); }
int HostSystem::procUID(pid_t pid) { return ::procUID(pid); }
pid_t HostSystem::procParent(pid_t pid) { return ::procParent(pid); }
std::string HostSystem::procStart(pid_t pid) { return ::procStart(pid); }
std::string HostSystem::procCgroup(pid_t pid) { return ::procCgroup(pid); }
pid_t HostSystem::getpid() { return self_; }

std::string HostSystem::splitDir() { return ::splitDir(); }
std::vector<pid_t> HostSystem::cgroupPIDs(const std::string& dir) { return ::cgroupPIDs(dir); }
Result<> HostSystem::writeProcs(const std::string& dir, pid_t pid) { return ::writeProcs(dir, pid); }
OriginTable HostSystem::readOrigins() { return ::readOrigins(); }
void HostSystem::writeOrigins(const OriginTable& table) { ::writeOrigins(table); }
void HostSystem::appendOrigin(pid_t pid, const origin& from) { ::appendOrigin(pid, from); }
void HostSystem::restoreOne(const std::string& root, pid_t pid, const std::string& path) {
  ::restoreOne(root, pid, path);
}
void HostSystem::restoreSplit() { ::restoreSplit(); }

Result<> HostSystem::nftAdd(const std::string& set, const std::vector<std::string>& elements,
                            const std::string& lifetime) {
  return ::nftAdd(set, elements, lifetime);
}
void HostSystem::nftFlush(const std::string& set) { (void)::nftFlush(set); }

Error HostSystem::procEvents(BoundedQueue<pid_t>& execs, ChangeLog& changes) {
  return ::procEvents(execs, changes);
}
// The servers this host asks: those of resolv.conf; the profile's, which `up`
// wrote there (its record outlives another program's rewrite); and, behind
// the stub of systemd-resolved, the servers the stub itself asks.
Error HostSystem::dnsSnoop(BoundedQueue<dnsAnswer>& answers) {
  return ::dnsSnoop(answers, {kResolvConf, std::string(kResolvBackup) + kRecordSuffix,
                              kResolvedServers});
}
std::vector<std::string> HostSystem::resolveAll(Clock::time_point deadline,
                                                const std::vector<std::string>& domains) {
  return ::resolveAll(deadline, domains);
}

Result<splitRules> HostSystem::loadSplit(const std::string& path) { return ::loadSplit(path); }
void HostSystem::writeState(const splitState& state) { ::writeState(state); }

std::optional<splitState> HostSystem::readState() {
  auto text = readFile(kStatusFile);
  if (!text) return std::nullopt;
  // A status that decodes only in part still gives what it held.
  splitState state;
  (void)::readState(*text, state);
  return state;
}

void HostSystem::removePidFile() { (void)removeFile(kWatcherPidFile); }

Clock::time_point HostSystem::now() { return Clock::now(); }

size_t HostSystem::pick(size_t count) {
  return std::uniform_int_distribution<size_t>(0, count - 1)(chance_);
}

namespace {

std::optional<FileFacts> factsOf(const struct stat& file) {
  return FileFacts{file.st_dev, file.st_ino, S_ISREG(file.st_mode)};
}

bool same(const struct stat& file, const FileFacts& seen) {
  return file.st_dev == seen.device && file.st_ino == seen.inode;
}

std::string exeLink(pid_t pid) { return "/proc/" + std::to_string(pid) + "/exe"; }

// The program interpreter this host's programs name, as this program names
// it: it opens for every dynamically linked exec of every user.
std::optional<FileFacts> readHostInterpreter() {
  Fd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!self) return std::nullopt;
  std::string name = elfRole(self.get()).interpreter;
  struct stat file{};
  if (name.empty() || ::stat(name.c_str(), &file) != 0) return std::nullopt;
  return factsOf(file);
}

}  // namespace

std::optional<FileFacts> HostSystem::runningFile(pid_t pid) {
  struct stat seen{};
  if (::stat(exeLink(pid).c_str(), &seen) != 0) return std::nullopt;
  return factsOf(seen);
}

Fd HostSystem::openRunning(pid_t pid, const FileFacts& seen) {
  Fd file(::open(exeLink(pid).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat opened{};
  if (!file || ::fstat(file.get(), &opened) != 0 || !same(opened, seen)) return {};
  return file;
}

// A final symbolic link is refused, and so is a path that resolves
// elsewhere, since a process's link names the resolved path and the process
// would never match. The list's owner chooses the path: only a regular file
// is opened at all, since the open of a device can act on the device.
Fd HostSystem::openListed(const std::string& path) {
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return {};
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat opened{};
  if (!file || ::fstat(file.get(), &opened) != 0) return {};
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return {};
  std::string self = "/proc/self/fd/" + std::to_string(file.get());
  char resolved[4096];
  ssize_t n = ::readlink(self.c_str(), resolved, sizeof resolved);
  if (n <= 0 || std::string_view(resolved, static_cast<size_t>(n)) != path) return {};
  return file;
}

std::optional<FileFacts> HostSystem::fileFacts(int fd) {
  struct stat file{};
  if (::fstat(fd, &file) != 0) return std::nullopt;
  return factsOf(file);
}

// The host's interpreter by its identity; any other ABI's loader by its headers.
bool HostSystem::isLoader(int fd, const FileFacts& file) {
  static const std::optional<FileFacts> interpreter = readHostInterpreter();
  if (interpreter && interpreter->device == file.device && interpreter->inode == file.inode)
    return true;
  return elfRole(fd).loader;
}

Result<Child> HostSystem::startGate(const std::string& program) { return spawnGate(program); }
