#pragma once

/// Asks the scheduler for its shortest time slice (100 µs) for the calling
/// thread under the normal policy. The thread gets no larger share of the
/// CPU, only an earlier turn when it is woken on a busy CPU; its nice value
/// stays. Threads and processes it starts afterwards get the default slice
/// again. Kernels before 6.12 take the request and keep their own slice.
/// False when the kernel refused the request.
bool preferShortSlices();
