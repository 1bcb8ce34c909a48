#include "watch/capture.h"

#include <algorithm>
#include <utility>

#include "sys/path.h"
#include "split/warn.h"

namespace {

// The start time read now differs from the recorded one once the process has
// ended, whether or not its PID was taken over since.
bool ended(const watcher& w, pid_t pid, const origin& recorded) {
  return w.sys.procs.procStart(pid) != recorded.start;
}

void forgetEnded(watcher& w) {
  std::erase_if(w.origins, [&](const auto& entry) { return ended(w, entry.first, entry.second); });
}

bool scansApps(const watcher& w) {
  return !w.dir.empty() && !(w.rules.names.empty() && w.rules.paths.empty());
}

// A matching process leaves the group without any event, when someone moves
// it out; a full scan would put it back. The group's own list finds those
// with one read instead of one per process.
std::vector<pid_t> movedOut(const watcher& w) {
  std::vector<pid_t> out;
  if (w.matching.empty()) return out;
  std::vector<pid_t> grouped = w.sys.groups.cgroupPIDs(w.dir);
  std::ranges::sort(grouped);
  for (pid_t pid : w.matching)
    if (!std::ranges::binary_search(grouped, pid)) out.push_back(pid);
  return out;
}

void sortUnique(std::vector<pid_t>& pids) {
  std::ranges::sort(pids);
  auto [repeats, end] = std::ranges::unique(pids);
  pids.erase(repeats, end);
}

}  // namespace

bool matches(const watcher& w, pid_t pid) {
  if (pid <= 1 || pid == w.sys.procs.getpid()) return false;
  // The executable link is the one fact read for every process; the others
  // only once the executable is on the list.
  std::string exe = w.sys.procs.procExe(pid);
  if (exe.empty() || !listsExecutable(w.rules, exe)) return false;
  return w.sys.procs.procUID(pid) == w.rules.uid;
}

namespace {

// Moves the process into the group unless it is there, recording where it
// came from; true when it moved.
bool moveIn(watcher& w, pid_t pid) {
  std::string former = w.sys.procs.procCgroup(pid);
  if (former == kGroupPath) return false;
  origin from{w.sys.procs.procStart(pid), std::move(former)};
  // The record reaches the file before the move: a watcher killed right
  // after the move would otherwise leave a grouped process that the restore
  // can only send to the root group.
  w.sys.groups.appendOrigin(pid, from);
  if (!w.sys.groups.writeProcs(w.dir, pid)) {
    w.sys.groups.writeOrigins(w.origins);  // takes the record back out
    return false;
  }
  w.origins[pid] = std::move(from);
  w.sys.groups.writeOrigins(w.origins);
  return true;
}

}  // namespace

bool capture(watcher& w, pid_t pid) {
  if (w.dir.empty() || !matches(w, pid)) return false;
  moveIn(w, pid);
  return true;
}

namespace {

// Back to where the move took it from, as if it had never come.
void sendBack(watcher& w, pid_t pid) {
  auto it = w.origins.find(pid);
  if (it == w.origins.end()) return;
  w.sys.groups.restoreOne(w.root, pid, it->second.path);
  w.origins.erase(it);
  w.sys.groups.writeOrigins(w.origins);
}

}  // namespace

bool captureHeld(watcher& w, const HeldStart& start) {
  pid_t pid = start.pid;
  if (!scansApps(w) || pid <= 1 || pid == w.sys.procs.getpid()) return false;
  // The gate has let a hold whose time has passed go on: its process runs,
  // or has ended and left its PID to another. A set-ID program is not the
  // caller's to take past the tunnel before it has been seen running.
  if (w.sys.clock.now() >= start.until || start.setID) return false;
  auto held = [&] {
    return (!start.same || start.same()) && w.sys.procs.procUID(pid) == w.rules.uid;
  };
  if (!held() || !moveIn(w, pid)) return false;
  // The held process may have been killed between the look and the move,
  // and its PID taken by a process that nobody asked to move.
  if (!held()) {
    sendBack(w, pid);
    return false;
  }
  w.held.insert(pid);
  return true;
}

namespace {

// Those of the held processes still in the group: one that has left it, or
// whose PID has gone to another process outside it, is nobody's to move.
void releaseHeld(watcher& w, const std::vector<pid_t>& pids) {
  std::vector<pid_t> grouped;
  for (pid_t pid : pids)
    if (w.sys.procs.procCgroup(pid) == kGroupPath) grouped.push_back(pid);
  if (!grouped.empty()) releaseAmong(w, grouped);
}

}  // namespace

void settleHeld(watcher& w, pid_t pid, bool matched) {
  bool wasHeld = w.held.erase(pid) + w.heldBefore.erase(pid) > 0;
  if (wasHeld && !matched) releaseHeld(w, {pid});
}

void settleHeldTick(watcher& w) {
  releaseHeld(w, std::vector<pid_t>(w.heldBefore.begin(), w.heldBefore.end()));
  w.heldBefore = std::exchange(w.held, {});
}

Wish wanted(const watcher& w, pid_t pid) {
  const Lineage lineage{[&](int p) { return w.sys.procs.procStart(p); },
                        [&](int p) { return w.sys.procs.procParent(p); }};
  auto back = returnPath(pid, w.origins, lineage, [&](int p) { return matches(w, p); });
  if (!back) return {.stay = true};
  return {.stay = false, .path = std::move(*back)};
}

void releaseAmong(watcher& w, const std::vector<pid_t>& pids) {
  // Every answer is taken before anything moves: a parent listed before its
  // child would otherwise take its record along, and the child that should
  // follow it to its former group would go to the root group instead.
  std::vector<std::pair<pid_t, std::string>> leaving;
  if (!w.dir.empty()) {
    for (pid_t pid : pids) {
      Wish answer = wanted(w, pid);
      if (!answer.stay) leaving.emplace_back(pid, std::move(answer.path));
    }
  }
  for (const auto& [pid, path] : leaving) {
    w.sys.groups.restoreOne(w.root, pid, path);
    w.origins.erase(pid);
  }
  w.sys.groups.writeOrigins(w.origins);
}

void release(watcher& w) {
  releaseAmong(w, w.dir.empty() ? std::vector<pid_t>{} : w.sys.groups.cgroupPIDs(w.dir));
}

void rescan(watcher& w) {
  w.matching.clear();
  if (!scansApps(w)) return;
  for (pid_t pid : w.sys.procs.processIDs()) {
    if (capture(w, pid)) {
      w.matching.insert(pid);
      w.newlyMatching.push_back(pid);
    }
  }
  forgetEnded(w);
}

void rescanChanged(watcher& w, std::vector<pid_t> changed) {
  if (!scansApps(w)) return;
  sortUnique(changed);
  std::vector<pid_t> reading = movedOut(w);
  reading.insert(reading.end(), changed.begin(), changed.end());
  sortUnique(reading);
  for (pid_t pid : reading) {
    if (capture(w, pid)) {
      if (w.matching.insert(pid).second) w.newlyMatching.push_back(pid);
    } else {
      w.matching.erase(pid);
    }
  }
  // A process ends with an exit event, so only the changed ones can have ended.
  for (pid_t pid : changed)
    if (auto it = w.origins.find(pid); it != w.origins.end() && ended(w, pid, it->second))
      w.origins.erase(it);
}

bool load(watcher& w) {
  auto rules = w.sys.files.loadSplit(w.file);
  if (!rules) {
    splitWarn(rules.error().message);
    return false;
  }
  warnNeverMatching(rules->neverMatching);
  w.rules = std::move(*rules);
  w.added.clear();
  w.added6.clear();
  for (const char* set : {"addrs", "nets", "addrs6", "nets6"}) w.sys.sets.nftFlush(set);
  for (auto [set, nets] : {std::pair{"nets", listedNets(w.rules)}, {"nets6", listedNets6(w.rules)}})
    if (auto added = w.sys.sets.nftAdd(set, nets, ""); !added) splitWarn(added.error().message);
  release(w);
  rescan(w);
  return true;
}
