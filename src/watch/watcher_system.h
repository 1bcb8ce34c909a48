#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "split/exclusion_list.h"
#include "sys/error.h"
#include "sys/process.h"
#include "watch/dns_snoop.h"
#include "watch/queue.h"
#include "watch/records.h"

/// Everything the watcher reads, writes or runs outside its own memory: the
/// split setup's list, process, cgroup, nft and status operations, the
/// kernel feeds, the clock and chance. The loop calls it from one thread,
/// except resolveAll, procEvents and dnsSnoop, which run in tasks of their own.
class WatcherSystem {
 public:
  virtual ~WatcherSystem() = default;

  /// Reads, checks and sorts the exclusion list.
  virtual Result<splitRules> loadSplit(const std::string& path) = 0;
  /// True for the executable base names that are never excluded.
  virtual bool protectedName(std::string_view name) = 0;

  /// The executable's path without a " (deleted)" mark; empty when unknown.
  virtual std::string procExe(pid_t pid) = 0;
  /// The real UID; -1 when unknown.
  virtual int procUID(pid_t pid) = 0;
  /// The parent's PID; 0 when unknown.
  virtual pid_t procParent(pid_t pid) = 0;
  /// The start time as the kernel writes it; empty when the process has gone.
  virtual std::string procStart(pid_t pid) = 0;
  /// The cgroup v2 path, e.g. "/user.slice/x.scope"; empty when unknown.
  virtual std::string procCgroup(pid_t pid) = 0;
  /// The PIDs in the group directory's cgroup.procs; empty when unreadable.
  virtual std::vector<pid_t> cgroupPIDs(const std::string& dir) = 0;
  /// The numeric entries of /proc, as far as the listing got.
  virtual std::vector<pid_t> processIDs() = 0;

  /// The exclusion group's directory; empty without a cgroup v2 root.
  virtual std::string splitDir() = 0;
  /// Moves the process into the group directory `dir`.
  virtual Result<> writeProcs(const std::string& dir, pid_t pid) = 0;
  /// The origins file's table; empty when there is none.
  virtual OriginTable readOrigins() = 0;
  /// Rewrites the origins file; failures are ignored.
  virtual void writeOrigins(const OriginTable& table) = 0;
  /// Adds one record to the origins file; failures are ignored.
  virtual void appendOrigin(pid_t pid, const origin& from) = 0;
  /// Puts the process into `root` + `path`, or the nearest ancestor that takes it.
  virtual void restoreOne(const std::string& root, pid_t pid, const std::string& path) = 0;
  /// Returns every process of the group to its origin, removes group and origins file.
  virtual void restoreSplit() = 0;

  /// Adds `elements` to a set of the split table in one nft run, each with
  /// `lifetime` unless that is empty; an empty list runs nothing.
  virtual Result<> nftAdd(const std::string& set, const std::vector<std::string>& elements,
                          const std::string& lifetime) = 0;
  /// Empties a set of the split table; the outcome does not matter to the watcher.
  virtual void nftFlush(const std::string& set) = 0;
  /// Useful IPv4 addresses of the domains and their "www." twins, found
  /// before `deadline`. Called from resolution tasks, never from the loop.
  virtual std::vector<std::string> resolveAll(Clock::time_point deadline,
                                              const std::vector<std::string>& domains) = 0;

  /// Writes the status file, stamping the time itself.
  virtual void writeState(const splitState& state) = 0;
  /// The status file as decoded; nothing when it cannot be read or decoded.
  virtual std::optional<splitState> readState() = 0;
  /// Removes the watcher's PID file; failures are ignored.
  virtual void removePidFile() = 0;

  /// Offers the PID of every exec to `pids`; returns only with an error.
  virtual Error procEvents(BoundedQueue<pid_t>& pids) = 0;
  /// Offers every useful DNS answer to `answers`; returns only with an error.
  virtual Error dnsSnoop(BoundedQueue<dnsAnswer>& answers) = 0;

  /// This process's ID.
  virtual pid_t getpid() = 0;
  /// A clock that does not jump with the wall-clock time.
  virtual Clock::time_point now() = 0;
  /// A random index below `count` (count > 0).
  virtual size_t pick(size_t count) = 0;
};
