#pragma once

#include <sys/types.h>

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "split/exclusion_list.h"
#include "sys/error.h"
#include "sys/clock.h"
#include "sys/fd.h"
#include "sys/process.h"
#include "watch/change_log.h"
#include "watch/snoop/dns_answer.h"
#include "watch/queue.h"
#include "watch/records.h"

// What the watcher reads, writes or runs outside its own memory, by concern.
// The loop calls them from one thread, except the feeds, which run in tasks
// of their own.

/// What /proc tells about processes.
class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;
  /// The numeric entries of /proc, as far as the listing got.
  virtual std::vector<pid_t> processIDs() = 0;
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
  /// This process's ID.
  virtual pid_t getpid() = 0;
};

/// The exclusion group and the origins file of the processes moved into it.
class GroupControl {
 public:
  virtual ~GroupControl() = default;
  /// The exclusion group's directory; empty without a cgroup v2 root.
  virtual std::string splitDir() = 0;
  /// The PIDs in the group directory's cgroup.procs; empty when unreadable.
  virtual std::vector<pid_t> cgroupPIDs(const std::string& dir) = 0;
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
};

/// The sets of the split table.
class SetControl {
 public:
  virtual ~SetControl() = default;
  /// Adds `elements` to a set in one nft run, each with `lifetime` unless
  /// that is empty; an empty list runs nothing.
  virtual Result<> nftAdd(const std::string& set, const std::vector<std::string>& elements,
                          const std::string& lifetime) = 0;
  /// Empties a set; the outcome does not matter to the watcher.
  virtual void nftFlush(const std::string& set) = 0;
};

/// What comes in from outside: the kernel's events and the resolver's
/// answers. Each is called from a task of its own, never from the loop.
class Feeds {
 public:
  virtual ~Feeds() = default;
  /// Offers the PID of every exec to `execs` and records every process
  /// change in `changes`; returns only with an error.
  virtual Error procEvents(BoundedQueue<pid_t>& execs, ChangeLog& changes) = 0;
  /// Offers every useful DNS answer to `answers`; returns only with an error.
  virtual Error dnsSnoop(BoundedQueue<dnsAnswer>& answers) = 0;
  /// Useful IPv4 addresses of the domains and their "www." twins, found
  /// before `deadline`.
  virtual std::vector<std::string> resolveAll(Clock::time_point deadline,
                                              const std::vector<std::string>& domains) = 0;
};

/// The split setup's files: the exclusion list, the status and the PID file.
class SplitFiles {
 public:
  virtual ~SplitFiles() = default;
  /// Reads, checks and sorts the exclusion list.
  virtual Result<splitRules> loadSplit(const std::string& path) = 0;
  /// Writes the status file, stamping the time itself.
  virtual void writeState(const splitState& state) = 0;
  /// The status file as decoded; nothing when it cannot be read or decoded.
  virtual std::optional<splitState> readState() = 0;
  /// Removes the watcher's PID file; failures are ignored.
  virtual void removePidFile() = 0;
};

/// A file as fstat tells it: its identity and whether it is a regular file.
struct FileFacts {
  dev_t device = 0;
  ino_t inode = 0;
  bool regular = false;
};

/// The executable files that the exec gate marks, each opened so that the
/// descriptor is the very file that was checked, and the gate itself.
class ProgramFiles {
 public:
  virtual ~ProgramFiles() = default;
  /// The file that `pid`'s executable link shows; nothing when unreadable.
  virtual std::optional<FileFacts> runningFile(pid_t pid) = 0;
  /// That file opened through the link, when it is still `seen`; empty otherwise.
  virtual Fd openRunning(pid_t pid, const FileFacts& seen) = 0;
  /// The regular file at `path`, opened without following a final link,
  /// when it is the file that was there before the open and resolves to
  /// `path` itself; empty otherwise.
  virtual Fd openListed(const std::string& path) = 0;
  /// What fstat tells of an open file; nothing when it fails.
  virtual std::optional<FileFacts> fileFacts(int fd) = 0;
  /// True for a program interpreter: this host's own, by its identity, or
  /// any file whose ELF headers make it one.
  virtual bool isLoader(int fd, const FileFacts& file) = 0;
  /// Starts "`program` split-gate" on a socket, which the child's
  /// `stdinPipe` holds, set not to block.
  virtual Result<Child> startGate(const std::string& program) = 0;
};

/// Time and chance.
class WatchClock {
 public:
  virtual ~WatchClock() = default;
  /// A clock that does not jump with the wall-clock time.
  virtual Clock::time_point now() = 0;
  /// A random index below `count` (count > 0).
  virtual size_t pick(size_t count) = 0;
};

/// Everything the watcher works on, one reference per concern.
struct WatcherSystem {
  ProcessFacts& procs;
  GroupControl& groups;
  SetControl& sets;
  Feeds& feeds;
  SplitFiles& files;
  WatchClock& clock;
  ProgramFiles& programs;

  WatcherSystem(ProcessFacts& p, GroupControl& g, SetControl& s, Feeds& f, SplitFiles& l,
                WatchClock& c, ProgramFiles& x)
      : procs(p), groups(g), sets(s), feeds(f), files(l), clock(c), programs(x) {}
  /// One object that serves every concern, as the host and the tests' fake do.
  template <class All>
    requires std::derived_from<All, ProcessFacts> && std::derived_from<All, GroupControl> &&
             std::derived_from<All, SetControl> && std::derived_from<All, Feeds> &&
             std::derived_from<All, SplitFiles> && std::derived_from<All, WatchClock> &&
             std::derived_from<All, ProgramFiles>
  WatcherSystem(All& all) : WatcherSystem(all, all, all, all, all, all, all) {}
};
