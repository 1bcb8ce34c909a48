#pragma once

#include <chrono>

/// The clock of every deadline, limit and wait: monotonic, so a change of the
/// wall time neither shortens nor stretches them.
using Clock = std::chrono::steady_clock;
