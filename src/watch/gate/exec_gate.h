#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sys/clock.h"
#include "sys/error.h"
#include "sys/fd.h"
#include "sys/process.h"

// The exec gate is a process of its own beside the watcher that holds each
// exec of a file the watcher has marked until the watcher has moved the
// exec'ing process into the group, so that the program is captured before
// its first instruction. It is a separate process because the kernel puts no
// limit on the hold: only an answer or the end of the gate releases an exec,
// and the watcher's loop may be busy for tens of milliseconds in one nft run
// or be stopped with all its threads.

/// One datagram between the watcher and its gate. A mark carries the
/// descriptor of the file to mark along with it, a hold the pidfd of the
/// held process where there is one.
struct GateMessage {
  enum Kind : uint32_t {
    ready = 1,    ///< gate: the marks can be taken
    owner,        ///< watcher: execs of processes with real UID `value` are held
    mark,         ///< watcher: hold the execs of the file sent along, mark number `value`
    forget,       ///< watcher: drop every mark
    hold,         ///< gate: process `value` is held in an exec of a marked file
    done,         ///< watcher: process `value` is dealt with, let it go on
    unsupported,  ///< gate: this kernel gives no exec permission events
    shared,       ///< gate: mark `value` is dropped: another user ran its file
    syncMarks,    ///< watcher: answer `synced` once every message before this is done
    synced,       ///< gate: every mark sent before the `syncMarks` is in the kernel
  };
  enum Flags : uint32_t {
    setID = 1,  ///< hold: the file runs with other rights than its caller's
  };
  uint32_t kind = 0;
  int32_t value = 0;
  uint32_t flags = 0;
  /// hold: when the gate lets the exec go on regardless, in nanoseconds of
  /// the monotonic clock, which the gate and the watcher share.
  int64_t until = 0;
};

/// A held exec as the watcher receives it.
struct GateHold {
  pid_t pid = 0;
  Clock::time_point until{};
  bool setID = false;
  Fd pidfd;  ///< the held process; empty when the gate could not tell it
};

/// How long an exec waits for the watcher's answer at most.
inline constexpr std::chrono::milliseconds kHoldLimit{100};
/// How long the gate may go without coming round its loop before its timer
/// kills it, which releases every exec it holds. The loop comes round every
/// half of it when idle, and every wake-up of an idle process costs CPU, so
/// the bound sets what an idle gate costs; it only delays the execs of a
/// gate that is stopped or hung, since a running one answers every hold
/// within `kHoldLimit`.
inline constexpr std::chrono::milliseconds kGateBound{500};
/// How many execs the gate holds at once; more go on without waiting.
inline constexpr size_t kMaxHeld = 256;

/// The execs the gate holds: the event's descriptor, the process, and the
/// moment it goes on regardless. Every hold has the same limit, so the
/// table is in the order of its deadlines.
class HeldExecs {
 public:
  void add(Fd fd, pid_t pid, Clock::time_point until) {
    held_.push_back({std::move(fd), pid, until});
  }
  /// The descriptors of the process's held execs, out of the table.
  std::vector<Fd> take(pid_t pid);
  /// The descriptors whose time is up at `now`, out of the table.
  std::vector<Fd> takeDue(Clock::time_point now);
  /// The earliest deadline, if any exec is held.
  std::optional<Clock::time_point> next() const;
  size_t size() const { return held_.size(); }

 private:
  struct Entry {
    Fd fd;
    pid_t pid;
    Clock::time_point until;
  };
  std::deque<Entry> held_;
};

/// Sends one message over the gate's socket without waiting, with the
/// descriptor `fd` along unless it is -1; false when it did not go whole.
bool sendGateMessage(int socket, const GateMessage& message, int fd = -1);

/// Receives one message without waiting: 1 with a message (and the
/// descriptor sent along, if any, in `passed`), 0 when none waits, -1 when
/// the other side has gone or the socket failed. A datagram of another size
/// reads as a message of kind 0.
int receiveGateMessage(int socket, GateMessage& message, Fd& passed);

/// How the gate ended.
enum class GateEnd {
  watcherGone,     ///< the watcher closed the link, as it does when it ends
  failed,          ///< no exec permission events from the kernel, or the loop failed
  notWatcherLink,  ///< standard input is not a SOCK_SEQPACKET socket from the
                   ///< parent, root running this program as split-watch
};

/// Starts "`program` split-gate" with one end of a SOCK_SEQPACKET pair on
/// its standard input; the other end, the child's `stdinPipe`, does not block.
Result<Child> spawnGate(const std::string& program);

/// The body of the split-gate action: serves the watcher on standard input,
/// a SOCK_SEQPACKET socket, until the watcher ends.
GateEnd runExecGate();
