#pragma once

#include <chrono>
#include <cstdint>

/// The clock of every deadline, limit and wait: monotonic, so a change of the
/// wall time neither shortens nor stretches them.
using Clock = std::chrono::steady_clock;

/// The milliseconds from now until `deadline`, rounded up, so that a wait of
/// that length does not wake before it; 0 or less once it has passed.
inline int64_t millisLeft(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
}
