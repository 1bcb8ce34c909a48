#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

#include "sys/error.h"
#include "watch/queue.h"

/// Replaces `pids` with the thread-group IDs of the exec events in one
/// datagram of the process connector, in message order. Other events are
/// skipped; a datagram that does not split into netlink messages gives none.
/// The caller's vector is reused so that a steady stream of events does not allocate.
void parseProcEvents(std::span<const uint8_t> datagram, std::vector<pid_t>& pids);

/// Subscribes to the kernel's process events and offers the PID of every exec
/// to `pids` without waiting. Returns only when the subscription cannot be set
/// up or a receive fails.
Error procEvents(BoundedQueue<pid_t>& pids);
