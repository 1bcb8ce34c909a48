#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/clock.h"
#include "sys/fd.h"
#include "sys/process.h"
#include "watch/exec_gate.h"

/// The watcher's side of its exec gate: starts it ("<program> split-gate"),
/// keeps the files it has marked, and marks them again in a gate started
/// anew after its own end. Without a gate (no exec permission events in
/// this kernel) the watcher alone captures, after each exec.
class GateLink {
 public:
  explicit GateLink(std::string program) : program_(std::move(program)) {}

  /// Starts the gate unless one runs, the kernel has none to give, or the
  /// pause after the last start has not passed: a second, doubled after
  /// each gate that ended before it was ready, up to a minute. Call it from
  /// the thread that lives as long as the watcher: the gate ends with that
  /// thread.
  void keepUp(Clock::time_point now);
  /// The socket to the gate; -1 while none runs.
  int fd() const { return link_ ? link_->stdinPipe().get() : -1; }

  /// Takes up to `most` messages from the gate and gives the holds among
  /// them, in the order they came. On the gate's end it is reaped and the
  /// link closed; a start with `keepUp` follows.
  std::vector<GateHold> receive(size_t most);

  /// The UID whose execs are held; -1 for none.
  void owner(int uid);
  /// Marks the file that `pid` runs, unless it is marked already.
  void mark(pid_t pid);
  /// Drops every mark, as after a reload: the list may name other files.
  void forget();
  /// Lets the held exec of `pid` go on.
  void done(pid_t pid);

 private:
  bool send(GateMessage message, int fd = -1);
  void greet();
  void ended();

  using FileID = std::pair<dev_t, ino_t>;
  static constexpr size_t kMaxMarks = 256;

  std::string program_;
  std::optional<Child> link_;
  bool greeted_ = false;       ///< the running gate said it is ready
  bool unsupported_ = false;   ///< the kernel has no exec permission events to give
  Clock::time_point started_{};
  Clock::duration pause_{};    ///< how long after `started_` the next start may come
  int owner_ = -1;
  std::map<FileID, Fd> marked_;  ///< kept open for a gate started anew
};
