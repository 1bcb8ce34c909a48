#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

#include "sys/error.h"
#include "watch/change_log.h"
#include "watch/queue.h"

/// What one datagram of the process connector reports, in message order.
struct ProcReport {
  std::vector<pid_t> execs;    ///< processes that called exec
  /// Processes born (fork), exec'd, given another UID or ended: every event
  /// after which a process may run another executable or as another user.
  std::vector<pid_t> changed;
};

/// Replaces the report's lists with the thread-group IDs of the events in one
/// datagram of the process connector. Other events are skipped; a datagram
/// that does not split into netlink messages gives none. The caller's report
/// is reused so that a steady stream of events does not allocate.
void parseProcEvents(std::span<const uint8_t> datagram, ProcReport& report);

/// True when the kernel's process events name processes by the PIDs that
/// this process sees: it lives in the initial PID namespace.
bool eventsNameOurProcesses();

/// Subscribes to the kernel's process events, offers the PID of every exec
/// to `execs` without waiting and records every change in `changes`, which
/// it marks lost when events were dropped and for good when it returns (only
/// when the subscription cannot be set up or a receive fails).
Error procEvents(BoundedQueue<pid_t>& execs, ChangeLog& changes);
