#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sys/clock.h"
#include "sys/fd.h"
#include "sys/process.h"
#include "split/exclusion_list.h"
#include "watch/gate/exec_gate.h"
#include "watch/watcher_system.h"

/// The watcher's side of its exec gate: starts it ("<program> split-gate"),
/// keeps the files it has marked, and marks them again in a gate started
/// anew after its own end. Without a gate (no exec permission events in
/// this kernel) the watcher alone captures, after each exec.
class GateLink {
 public:
  /// Reaches the host through `procs` and `files`, which outlive the link.
  GateLink(std::string program, ProcessFacts& procs, ProgramFiles& files)
      : program_(std::move(program)), procs_(procs), files_(files) {}

  /// Starts the gate unless one runs, the kernel has none to give, or the
  /// pause after the last start has not passed: a second, doubled after
  /// each gate that ended before it was ready, up to a minute. Call it from
  /// the thread that lives as long as the watcher: the gate ends with that
  /// thread.
  void keepUp(Clock::time_point now);
  /// The socket to the gate; -1 while none runs.
  int fd() const { return link_ ? link_->stdinPipe().get() : -1; }
  /// True once the running gate holds every mark made so far, and whenever
  /// none runs: not started, not to be had on this kernel, or ended.
  bool settled() const { return !link_ || unsupported_ || synced_; }

  /// Takes up to `most` messages from the gate and gives the holds among
  /// them, in the order they came. On the gate's end it is reaped and the
  /// link closed; a start with `keepUp` follows.
  std::vector<GateHold> receive(size_t most);

  /// The UID whose execs are held; -1 for none.
  void owner(int uid);
  /// Takes the loaded list, which must outlive the link: marks the files it
  /// names by path, and the files of the names it lists in the standard
  /// program directories, so that even their first start is held, and
  /// checks every later mark against it.
  void useList(const splitRules& rules);
  /// Marks the file that `pid` runs, unless it is marked already or is not
  /// the owner's listed file (see `markable`).
  void mark(pid_t pid);
  /// Drops every mark, as after a reload: the list may name other files.
  /// Files found shared stay unmarked for the rest of the session.
  void forget();
  /// Lets the held exec of `pid` go on.
  void done(pid_t pid);

 private:
  using FileID = std::pair<dev_t, ino_t>;
  struct Marked {
    Fd file;
    int32_t number;  ///< names the mark in the gate's `shared` message
  };

  bool send(GateMessage message, int fd = -1);
  void greet();
  void ended();
  bool known(FileID id) const { return marked_.contains(id) || shared_.contains(id); }
  bool listed(const std::string& exe) const;
  Fd openRunning(pid_t pid);
  Fd openListed(const std::string& path);
  bool markable(int fd, const FileFacts& file) const;
  static FileID idOf(const FileFacts& file) { return {file.device, file.inode}; }
  void add(Fd file);
  void dropShared(int32_t number);

  static constexpr size_t kMaxMarks = 256;

  std::string program_;
  ProcessFacts& procs_;
  ProgramFiles& files_;
  std::optional<Child> link_;
  bool greeted_ = false;       ///< the running gate said it is ready
  bool synced_ = false;        ///< it has taken the marks sent at its greeting
  bool unsupported_ = false;   ///< the kernel has no exec permission events to give
  Clock::time_point started_{};
  Clock::duration pause_{};    ///< how long after `started_` the next start may come
  int owner_ = -1;
  const splitRules* rules_ = nullptr;
  std::map<FileID, Marked> marked_;  ///< kept open for a gate started anew
  std::set<FileID> shared_;          ///< run by others: never marked again
  int32_t nextNumber_ = 1;
};
