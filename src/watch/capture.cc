#include "watch/capture.h"

#include "sys/path.h"
#include "split/warn.h"

namespace {

void forgetEnded(watcher& w) {
  std::erase_if(w.origins, [&](const auto& entry) {
    return w.sys.procs.procStart(entry.first) != entry.second.start;
  });
}

}  // namespace

bool matches(const watcher& w, pid_t pid) {
  if (pid <= 1 || pid == w.sys.procs.getpid()) return false;
  // The executable link is the one fact read for every process; the others
  // only once the executable is on the list.
  std::string exe = w.sys.procs.procExe(pid);
  if (exe.empty()) return false;
  std::string name(baseName(exe));
  if (w.sys.procs.protectedName(name)) return false;
  if (!w.rules.names.contains(name) && !w.rules.paths.contains(exe)) return false;
  return w.sys.procs.procUID(pid) == w.rules.uid;
}

void capture(watcher& w, pid_t pid) {
  if (w.dir.empty() || !matches(w, pid)) return;
  std::string former = w.sys.procs.procCgroup(pid);
  if (former == kGroupPath) return;
  origin from{w.sys.procs.procStart(pid), std::move(former)};
  // The record reaches the file before the move: a watcher killed right
  // after the move would otherwise leave a grouped process that the restore
  // can only send to the root group.
  w.sys.groups.appendOrigin(pid, from);
  if (!w.sys.groups.writeProcs(w.dir, pid)) {
    w.sys.groups.writeOrigins(w.origins);  // takes the record back out
    return;
  }
  w.origins[pid] = std::move(from);
  w.sys.groups.writeOrigins(w.origins);
}

wish wanted(const watcher& w, pid_t pid) {
  const Lineage lineage{[&](int p) { return w.sys.procs.procStart(p); },
                        [&](int p) { return w.sys.procs.procParent(p); }};
  auto back = returnPath(pid, w.origins, lineage, [&](int p) { return matches(w, p); });
  if (!back) return {.stay = true};
  return {.stay = false, .path = std::move(*back)};
}

void release(watcher& w) {
  // Every answer is taken before anything moves: a parent listed before its
  // child would otherwise take its record along, and the child that should
  // follow it to its former group would go to the root group instead.
  std::vector<std::pair<pid_t, std::string>> leaving;
  if (!w.dir.empty()) {
    for (pid_t pid : w.sys.groups.cgroupPIDs(w.dir)) {
      wish answer = wanted(w, pid);
      if (!answer.stay) leaving.emplace_back(pid, std::move(answer.path));
    }
  }
  for (const auto& [pid, path] : leaving) {
    w.sys.groups.restoreOne(w.root, pid, path);
    w.origins.erase(pid);
  }
  w.sys.groups.writeOrigins(w.origins);
}

void rescan(watcher& w) {
  if (w.dir.empty() || (w.rules.names.empty() && w.rules.paths.empty())) return;
  for (pid_t pid : w.sys.procs.processIDs()) capture(w, pid);
  forgetEnded(w);
}

void load(watcher& w) {
  auto rules = w.sys.files.loadSplit(w.file);
  if (!rules) {
    splitWarn(rules.error().message);
    return;
  }
  w.rules = std::move(*rules);
  w.added.clear();
  w.sys.sets.nftFlush("addrs");
  w.sys.sets.nftFlush("nets");
  std::vector<std::string> nets = w.rules.ips;
  nets.insert(nets.end(), w.rules.nets.begin(), w.rules.nets.end());
  if (auto added = w.sys.sets.nftAdd("nets", nets, ""); !added)
    splitWarn(added.error().message);
  release(w);
  rescan(w);
}
