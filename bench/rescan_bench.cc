// The watcher's periodic rescan, per process, full and of what changed. On a synthetic system of N
// processes the time per process must not grow with N; the baseline is the
// synthetic system's own cost of listing the processes and giving each
// executable, which the rescan cannot avoid. On this machine's /proc, the
// rescan's reads (the listing and every executable link) are compared with a
// bare listing of /proc.

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "split/exclusion_list.h"
#include "testing/fakes.h"
#include "watch/capture.h"
#include "watch/host_system.h"

namespace {

constexpr pid_t kFirstPID = 100;
constexpr int kExcluded = 8;  // processes of excluded applications among the N
constexpr int kOwner = 1000;

// The scripted system with the per-process facts in a flat table, so that the
// fake's lookups cost the same at every N and do not log: what is measured is
// the watcher, not the script.
class SyntheticSystem : public FakeSystem {
 public:
  explicit SyntheticSystem(int count) {
    for (int i = 0; i < count; ++i) {
      FakeProc p{.exe = "/usr/lib/pkg" + std::to_string(i % 97) + "/bin/tool" +
                        std::to_string(i % 13),
                 .uid = i % 3 ? kOwner : 0};
      if (i % (count / kExcluded) == 0) {
        p.exe = "/usr/lib/firefox/firefox";
        p.uid = kOwner;
      }
      table_.push_back(std::move(p));
      pids_.push_back(kFirstPID + i);
    }
  }

  std::string procExe(pid_t pid) override { return at(pid) ? at(pid)->exe : ""; }
  int procUID(pid_t pid) override { return at(pid) ? at(pid)->uid : -1; }
  std::string procStart(pid_t pid) override { return at(pid) ? at(pid)->start : ""; }
  std::string procCgroup(pid_t pid) override { return at(pid) ? at(pid)->cgroup : ""; }
  std::vector<pid_t> processIDs() override { return pids_; }
  Result<> writeProcs(const std::string& group, pid_t pid) override {
    if (!at(pid)) return fail("no such process");
    at(pid)->cgroup = group.substr(kRoot.size());
    grouped_.push_back(pid);
    return {};
  }
  std::vector<pid_t> cgroupPIDs(const std::string&) override { return grouped_; }
  void writeOrigins(const OriginTable&) override {}
  void appendOrigin(pid_t, const origin&) override {}

 private:
  FakeProc* at(pid_t pid) {
    size_t i = static_cast<size_t>(pid - kFirstPID);
    return pid >= kFirstPID && i < table_.size() ? &table_[i] : nullptr;
  }
  std::vector<FakeProc> table_;
  std::vector<pid_t> pids_;
  std::vector<pid_t> grouped_;
};

splitRules firefoxRules() {
  splitRules rules;
  rules.names = {"firefox"};
  rules.uid = kOwner;
  return rules;
}

void perProcess(benchmark::State& state, int64_t count) {
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["procs"] = static_cast<double>(count);
}

void BM_Rescan_Synthetic(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  SyntheticSystem sys(count);
  watcher w{.rules = firefoxRules(), .dir = kDir, .root = kRoot, .sys = sys};
  // The first pass captures the excluded processes; later passes, like the
  // periodic ones, find them in place.
  rescan(w);
  if (w.origins.size() != kExcluded) state.SkipWithError("excluded processes not captured");
  for (auto _ : state) rescan(w);
  perProcess(state, count);
}

// The periodic pass while the process events come whole and nothing changed:
// per process of the table, what keeping the earlier verdicts costs.
void BM_RescanChanged_Synthetic(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  SyntheticSystem sys(count);
  watcher w{.rules = firefoxRules(), .dir = kDir, .root = kRoot, .sys = sys};
  rescan(w);
  if (w.matching.size() != kExcluded) state.SkipWithError("excluded processes not noted");
  for (auto _ : state) rescanChanged(w, {});
  perProcess(state, count);
}

void BM_RescanBaseline_Synthetic(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  SyntheticSystem sys(count);
  for (auto _ : state) {
    size_t length = 0;
    for (pid_t pid : sys.processIDs()) length += sys.procExe(pid).size();
    benchmark::DoNotOptimize(length);
  }
  perProcess(state, count);
}

// The listing and every executable link of this machine's processes: what a
// rescan reads for a process that is not on the list.
void BM_ProcScan_Real(benchmark::State& state) {
  HostSystem host;
  size_t seen = 0;
  for (auto _ : state) {
    std::vector<pid_t> pids = host.processIDs();
    size_t length = 0;
    for (pid_t pid : pids) length += host.procExe(pid).size();
    benchmark::DoNotOptimize(length);
    seen = pids.size();
  }
  perProcess(state, static_cast<int64_t>(seen));
}

void BM_ProcScanBaseline_Readdir(benchmark::State& state) {
  size_t seen = 0;
  for (auto _ : state) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
      state.SkipWithError("cannot list /proc");
      break;
    }
    seen = 0;
    while (const dirent* entry = ::readdir(proc))
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') ++seen;
    ::closedir(proc);
  }
  perProcess(state, static_cast<int64_t>(seen));
}

}  // namespace

BENCHMARK(BM_Rescan_Synthetic)->Arg(1000)->Arg(5000)->Arg(20000);
BENCHMARK(BM_RescanChanged_Synthetic)->Arg(1000)->Arg(5000)->Arg(20000);
BENCHMARK(BM_RescanBaseline_Synthetic)->Arg(1000)->Arg(5000)->Arg(20000);
BENCHMARK(BM_ProcScan_Real);
BENCHMARK(BM_ProcScanBaseline_Readdir);
