// The watcher's edges to the host, bound in one place: the split setup's
// operations, the kernel's feeds and the clock.

#include "watch/host_system.h"

#include "split/cgroup.h"
#include "split/exclusion_list.h"
#include "sys/names.h"
#include "sys/proc_facts.h"
#include "split/resolve.h"
#include "split/ruleset.h"
#include "split/status.h"
#include "sys/file.h"
#include "sys/pidfd.h"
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
bool HostSystem::protectedName(std::string_view name) { return isProtectedName(name); }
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
