// One exec datagram of the process connector through the event parser; the
// baseline copies and sums the same bytes once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "watch/proc_events.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A netlink header, the connector header and an exec event of process 4242.
Bytes execDatagram() {
  Bytes b(76, 0);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  put(0, static_cast<uint32_t>(b.size()));
  put(16 + 0, 1);    // connector index: process events
  put(16 + 4, 1);    // connector value
  put(16 + 16, 40);  // connector payload length
  put(16 + 20, 2);   // exec
  put(16 + 36, 4242);
  put(16 + 40, 4242);
  return b;
}

void BM_ProcEvents_Exec(benchmark::State& state) {
  Bytes datagram = execDatagram();
  ProcReport report;
  parseProcEvents(datagram, report);
  if (report.execs != std::vector<pid_t>{4242}) state.SkipWithError("exec datagram not understood");
  for (auto _ : state) {
    parseProcEvents(datagram, report);
    benchmark::DoNotOptimize(report.execs.data());
    benchmark::DoNotOptimize(report.changed.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProcEventsBaseline_Exec(benchmark::State& state) {
  Bytes datagram = execDatagram();
  uint8_t copy[128];
  for (auto _ : state) {
    benchmark::DoNotOptimize(datagram.data());
    std::memcpy(copy, datagram.data(), datagram.size());
    benchmark::ClobberMemory();
    uint32_t sum = 0;
    for (size_t i = 0; i < datagram.size(); ++i) sum += copy[i];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ProcEvents_Exec);
BENCHMARK(BM_ProcEventsBaseline_Exec);
