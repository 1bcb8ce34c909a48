// Binds the watcher's system to the split setup's operations. Those not yet
// in the tree answer "unknown" and change nothing; until the list loader is
// in place the watcher ends at its first step and never reaches them.

#include "split/exclusion_list.h"
#include "split/resolve.h"
#include "watch/host_system.h"

Result<splitRules> HostSystem::loadSplit(const std::string& path) { return ::loadSplit(path); }

std::vector<std::string> HostSystem::resolveAll(Clock::time_point deadline,
                                                const std::vector<std::string>& domains) {
  return ::resolveAll(deadline, domains);
}

bool HostSystem::protectedName(std::string_view) { return true; }
std::string HostSystem::procExe(pid_t) { return ""; }
int HostSystem::procUID(pid_t) { return -1; }
pid_t HostSystem::procParent(pid_t) { return 0; }
std::string HostSystem::procStart(pid_t) { return ""; }
std::string HostSystem::procCgroup(pid_t) { return ""; }
std::vector<pid_t> HostSystem::cgroupPIDs(const std::string&) { return {}; }
std::string HostSystem::splitDir() { return ""; }
Result<> HostSystem::writeProcs(const std::string&, pid_t) { return fail("cgroup unavailable"); }
originTable HostSystem::readOrigins() { return {}; }
void HostSystem::writeOrigins(const originTable&) {}
void HostSystem::restoreOne(const std::string&, pid_t, const std::string&) {}
void HostSystem::restoreSplit() {}
Result<> HostSystem::nftAdd(const std::string&, const std::vector<std::string>&,
                            const std::string&) {
  return fail("nft: unavailable");
}
void HostSystem::nftFlush(const std::string&) {}
void HostSystem::writeState(const splitState&) {}
std::optional<splitState> HostSystem::readState() { return std::nullopt; }
