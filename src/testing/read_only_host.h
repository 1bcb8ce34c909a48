#pragma once

// The watcher's host for tools that measure or check its scans beside a
// running watcher: it reads the real /proc, group and list, but never moves a
// process or writes the origins file, which the running watcher does.

#include "watch/host_system.h"

class ReadOnlyHost : public HostSystem {
 public:
  Result<> writeProcs(const std::string&, pid_t) override { return fail("read-only"); }
  void writeOrigins(const OriginTable&) override {}
  void appendOrigin(pid_t, const origin&) override {}
};
