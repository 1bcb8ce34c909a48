// The watcher's own edges to the host; the split setup's operations are bound
// in split_binding.cc.

#include "watch/host_system.h"

#include <dirent.h>
#include <unistd.h>

#include "sys/file.h"
#include "sys/strings.h"
#include "watch/proc_events.h"

namespace {

constexpr const char* kPidFile = "/run/korvelin-split.pid";

}  // namespace

std::vector<pid_t> HostSystem::processIDs() {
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

void HostSystem::removePidFile() { (void)removeFile(kPidFile); }

Error HostSystem::procEvents(BoundedQueue<pid_t>& pids) { return ::procEvents(pids); }

Error HostSystem::dnsSnoop(BoundedQueue<dnsAnswer>& answers) { return ::dnsSnoop(answers); }

pid_t HostSystem::getpid() { return ::getpid(); }

Clock::time_point HostSystem::now() { return Clock::now(); }

size_t HostSystem::pick(size_t count) {
  return std::uniform_int_distribution<size_t>(0, count - 1)(chance_);
}
