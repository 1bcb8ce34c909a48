// Binds the watcher's system to the split setup's operations.

#include "split/cgroup.h"
#include "split/exclusion_list.h"
#include "split/proc_facts.h"
#include "split/resolve.h"
#include "split/ruleset.h"
#include "split/status.h"
#include "sys/file.h"
#include "watch/host_system.h"

// The leading `::` matters here and below: without it the name would find the member itself, which
// would then call itself without end.
Result<splitRules> HostSystem::loadSplit(const std::string& path) { return ::loadSplit(path); }

// `deadline` is a point in time, not a span. The watcher calls this from a detached task, so a
// slow lookup does not hold up its loop.
std::vector<std::string> HostSystem::resolveAll(Clock::time_point deadline,
                                                const std::vector<std::string>& domains) {
  return ::resolveAll(deadline, domains);
}

bool HostSystem::protectedName(std::string_view name) { return isProtectedName(name); }
std::string HostSystem::procExe(pid_t pid) { return ::procExe(pid); }
int HostSystem::procUID(pid_t pid) { return ::procUID(pid); }
pid_t HostSystem::procParent(pid_t pid) { return ::procParent(pid); }
std::string HostSystem::procStart(pid_t pid) { return ::procStart(pid); }
std::string HostSystem::procCgroup(pid_t pid) { return ::procCgroup(pid); }
// The watcher publishes the length of this list as its process count.
std::vector<pid_t> HostSystem::cgroupPIDs(const std::string& dir) { return ::cgroupPIDs(dir); }
// When this is empty, the watcher runs without a group: it starts no process event task and gives
// the gate no program.
std::string HostSystem::splitDir() { return ::splitDir(); }
Result<> HostSystem::writeProcs(const std::string& dir, pid_t pid) { return ::writeProcs(dir, pid); }
OriginTable HostSystem::readOrigins() { return ::readOrigins(); }
void HostSystem::writeOrigins(const OriginTable& table) { ::writeOrigins(table); }
void HostSystem::appendOrigin(pid_t pid, const origin& from) { ::appendOrigin(pid, from); }
void HostSystem::restoreOne(const std::string& root, pid_t pid, const std::string& path) {
  ::restoreOne(root, pid, path);
}
// Called on a stop, before the PID file is removed and the process exits.
void HostSystem::restoreSplit() { ::restoreSplit(); }

Result<> HostSystem::nftAdd(const std::string& set, const std::vector<std::string>& elements,
                            const std::string& lifetime) {
  return ::nftAdd(set, elements, lifetime);
}

// The outcome is discarded, so a caller learns nothing of it, unlike with nftAdd.
void HostSystem::nftFlush(const std::string& set) { (void)::nftFlush(set); }
void HostSystem::writeState(const splitState& state) { ::writeState(state); }

std::optional<splitState> HostSystem::readState() {
  // An unreadable file gives no state at all, and the watcher then keeps its default one.
  auto text = readFile(kStatusFile);
  if (!text) return std::nullopt;
  // A status that decodes only in part still gives what it held.
  splitState state;
  (void)::readState(*text, state);
  return state;
}
