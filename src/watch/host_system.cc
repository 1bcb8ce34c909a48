// The watcher's own edges to the host; the split setup's operations are bound
// in split_binding.cc.

#include "watch/host_system.h"

#include <unistd.h>

#include "sys/file.h"
#include "sys/pidfd.h"
#include "watch/proc_events.h"

namespace {

constexpr const char* kPidFile = "/run/korvelin-split.pid";

}  // namespace

std::vector<pid_t> HostSystem::processIDs() { return ::processIDs(); }

void HostSystem::removePidFile() { (void)removeFile(kPidFile); }

Error HostSystem::procEvents(BoundedQueue<pid_t>& pids) { return ::procEvents(pids); }

Error HostSystem::dnsSnoop(BoundedQueue<dnsAnswer>& answers) { return ::dnsSnoop(answers); }

pid_t HostSystem::getpid() { return self_; }

Clock::time_point HostSystem::now() { return Clock::now(); }

size_t HostSystem::pick(size_t count) {
  return std::uniform_int_distribution<size_t>(0, count - 1)(chance_);
}
