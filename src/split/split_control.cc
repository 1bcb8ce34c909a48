#include "split/split_control.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "split/cgroup.h"
#include "split/ruleset.h"
#include "split/status.h"
#include "split/warn.h"
#include "sys/clock.h"
#include "sys/daemon.h"
#include "sys/file.h"
#include "sys/names.h"
#include "sys/nf_tables.h"
#include "sys/path.h"
#include "sys/pidfd.h"
#include "sys/proc_facts.h"
#include "sys/process.h"
#include "sys/strings.h"

namespace {

constexpr std::chrono::seconds kWatcherStopLimit{2};

// The exclusion group's directory, made if need be; empty when there is no
// cgroup v2 hierarchy or the directory cannot be made.
std::string makeGroup() {
  std::string dir = splitDir();
  if (dir.empty()) return "";
  int made;
  do {
    made = ::mkdir(dir.c_str(), 0755);
  } while (made != 0 && errno == EINTR);
  return made == 0 || errno == EEXIST ? dir : "";
}

// Loads the table, with the cgroup rule when there is a group. nft applies a
// script whole or not at all, so a refused table leaves nothing behind for
// the fallback without the rule. The error is that of the fallback.
Result<> loadTable(splitState& state, const std::string& dir) {
  if (!dir.empty()) {
    auto loaded = nftScript(splitRuleset(nftCgroupPath(dir), 1));
    if (loaded) {
      state.Apps = true;
      return {};
    }
    splitWarn("программы не исключить: " + loaded.error().message);
    ::rmdir(dir.c_str());
  }
  state.Error = "apps-unsupported";
  return nftScript(splitRuleset("", 0));
}

// The table with the cgroup rule and every first address, in one nft run
// and one transaction, where the kernel takes it all: the usual case, and
// one process start instead of up to five. Nothing is reported here; where
// anything is refused, nothing was applied, and the step-by-step way that
// follows says what was refused.
bool loadAtOnce(splitState& state, const std::string& dir, const std::vector<std::string>& resolved,
                const splitRules& rules) {
  if (dir.empty()) return false;
  std::string script = splitRuleset(nftCgroupPath(dir), 1);
  for (auto [set, listed] : {std::pair{"nets", listedNets(rules)}, {"nets6", listedNets6(rules)}})
    if (!listed.empty()) script += addCommand(set, listed, "");
  auto [v4, v6] = byFamily(resolved);
  for (auto [set, learned] : {std::pair{"addrs", v4}, {"addrs6", v6}})
    if (!learned.empty()) script += refreshCommand(set, learned, learnedTimeout());
  if (!nftScript(script)) return false;
  state.Apps = true;
  return true;
}

void addAddresses(const std::vector<std::string>& resolved, const splitRules& rules) {
  for (auto [set, listed] : {std::pair{"nets", listedNets(rules)}, {"nets6", listedNets6(rules)}})
    if (auto added = nftAdd(set, listed); !added)
      splitWarn("адреса из списка: " + added.error().message);
  auto [v4, v6] = byFamily(resolved);
  for (auto [set, learned] : {std::pair{"addrs", v4}, {"addrs6", v6}})
    if (auto added = nftAdd(set, learned, learnedTimeout()); !added)
      splitWarn("адреса доменов: " + added.error().message);
}

// Waits until the watcher says it is ready, or ends, or the limit passes.
// Only the limit is worth a line: a watcher that ends has said why itself.
void awaitReady(const Fd& link) {
  Clock::time_point deadline = Clock::now() + kWatcherReadyLimit;
  pollfd ready{.fd = link.get(), .events = POLLIN};
  int got;
  do got = ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(millisLeft(deadline), 0)));
  while (got < 0 && errno == EINTR);
  if (got == 0) splitWarn(kWatcherNotReady);
}

// Starts this very program as the watcher, detached in a session of its own,
// so that it outlives the action and no terminal signal reaches it. A watcher
// whose PID cannot be recorded keeps running: the teardown finds it by its
// command line. The watcher gets one end of a socket pair as descriptor 3
// and closes it once its first scan is done and its gate holds the marks,
// so that the split holds from the moment the action returns.
void launchWatcher(const std::string& listPath) {
  auto exe = ownExecutable();
  if (!exe) return;
  int ends[2];
  Fd ours, theirs;
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) {
    ours.reset(ends[0]);
    theirs.reset(ends[1]);
  }
  SpawnOptions options{.in = Stream::null, .out = Stream::inherit, .err = Stream::inherit,
                       .newSession = true, .fd3 = theirs.get()};
  auto child = spawnDaemon({exe->link, "split-watch", listPath}, options);
  if (!child) {
    splitWarn("наблюдатель не запустился: " + child.error().message);
    return;
  }
  theirs.reset();
  (void)recordDaemon(std::move(*child), kWatcherPidFile, Unrecorded::keep);
  if (ours) awaitReady(ours);
}

}  // namespace

void startSplit(const std::string& listPath, const std::vector<std::string>& resolved,
                const splitRules& rules) {
  splitState state;
  if (!findExecutable("nft")) {
    state.Error = "nft-missing";
    writeState(state);
    splitWarn("нет nft, исключения не работают");
    return;
  }
  std::string dir = makeGroup();
  if (!loadAtOnce(state, dir, resolved, rules)) {
    if (auto loaded = loadTable(state, dir); !loaded) {
      state.Error = "nft-failed";
      writeState(state);
      splitWarn(loaded.error().message);
      return;
    }
    addAddresses(resolved, rules);
  }
  state.Addrs = static_cast<int64_t>(resolved.size());
  writeState(state);
  launchWatcher(listPath);
}

// Beside the recorded watcher, an up killed between starting the watcher
// and recording its PID leaves one that no PID file names. Only this
// program run as root counts: anyone may start a process with a watcher's
// command line, and root would signal it and wait for it.
Stopping signalWatchers() {
  return signalRecognised(daemonPIDs(kWatcherPidFile, isWatcherCommand, Runner::thisProgramAsRoot),
                          isWatcherCommand, kWatcherStopLimit, Runner::thisProgramAsRoot);
}

void endWatchers(Stopping watchers) {
  finishStop(std::move(watchers));
  (void)removeFile(kWatcherPidFile);
  restoreSplit();
}

void removeSplitFiles() {
  (void)removeFile(kStatusFile);
  // What a watcher killed between writing a temporary and renaming it left;
  // the origins file itself was complete, so the restore lost nothing.
  (void)removeFile(kStatusTemp);
  (void)removeFile(kOriginsTemp);
}

Result<> reloadSplit() {
  auto watcher = watcherProcess();
  if (!watcher) return fail("наблюдатель исключений не запущен");
  if (!watcher->signal(SIGHUP))
    return std::unexpected(sysError("kill", std::to_string(watcher->pid()), errno));
  return {};
}

bool isWatcherCommand(const std::vector<std::string>& args) {
  return args.size() >= 2 && baseName(args[0]) == kHelperName && args[1] == "split-watch";
}

std::optional<ProcessHandle> watcherProcess(const std::string& pidFile) {
  return openDaemon(recordedPID(pidFile), isWatcherCommand, Runner::thisProgramAsRoot);
}
