#include "session/daemon_group.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "split/cgroup.h"
#include "sys/clock.h"
#include "sys/file.h"
#include "sys/names.h"
#include "sys/path.h"
#include "sys/proc_facts.h"
#include "sys/runner.h"
#include "sys/strings.h"

namespace {

constexpr std::chrono::seconds kScopeLimit{2};
constexpr std::chrono::seconds kRemoveLimit{1};
constexpr std::chrono::milliseconds kPollStep{10};

bool selfInScope() { return inDaemonScope(readFile("/proc/self/cgroup").value_or("")); }

// systemd starts the scope's job after it has answered the call, and moves
// the process only then: it counts once /proc shows it in the scope.
bool awaitScope(Clock::time_point deadline) {
  for (;;) {
    if (selfInScope()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool enterScope() {
  auto deadline = Clock::now() + kScopeLimit;
  // The reply is a job path, of no use here; a failure says systemd will
  // not make the scope (its bus gone, an older systemd), and the helper's
  // own group serves instead.
  if (!runQuietly("busctl", scopeRequest(::getpid()))) return false;
  return awaitScope(deadline);
}

Result<> enterOwnGroup(const std::string& root) {
  std::string dir = joinPath(root, kDaemonGroupName);
  int made;
  do made = ::mkdir(dir.c_str(), 0755);
  while (made != 0 && errno == EINTR);
  // Directly under the root only root can have made it, also one that a
  // killed up left behind.
  if (made != 0 && errno != EEXIST) return std::unexpected(sysError("mkdir", dir, errno));
  return writeProcs(dir, ::getpid());
}

// A core killed by the stop has not always left its group by the time the
// stop returns, nor has the watcher's gate, which ends after the watcher.
void removeGroupDir(const std::string& dir) {
  auto deadline = Clock::now() + kRemoveLimit;
  while (::rmdir(dir.c_str()) != 0 && errno == EBUSY && Clock::now() < deadline)
    std::this_thread::sleep_for(kPollStep);
}

}  // namespace

bool systemdRuns(const std::string& runDir) {
  struct stat st;
  return ::stat(joinPath(runDir, "systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> scopeRequest(pid_t pid) {
  return {"call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
          "org.freedesktop.systemd1.Manager", "StartTransientUnit", "ssa(sv)a(sa(sv))",
          kDaemonScope, "fail", "4",
          "Description", "s", "korvelin tunnel core and split watcher",
          "Slice", "s", kDaemonSlice,
          "PIDs", "au", "1", std::to_string(pid),
          "CollectMode", "s", "inactive-or-failed",
          "0"};
}

bool inDaemonScope(std::string_view cgroupFile) {
  std::string scope = joinPath(joinPath("/", kDaemonSlice), kDaemonScope);
  for (std::string_view line : splitAll(cgroupFile, '\n')) {
    for (std::string_view hierarchy : {"0::", ":name=systemd:"}) {
      size_t at = line.find(hierarchy);
      bool named = hierarchy[0] == '0' ? at == 0 : at != std::string_view::npos;
      if (named && line.substr(at + hierarchy.size()) == scope) return true;
    }
  }
  return false;
}

Result<Placement> enterDaemonGroup() {
  Placement was{procCgroup(::getpid())};
  if (systemdRuns() && enterScope()) return was;
  std::string root = cgroupRoot();
  if (root.empty()) return fail("нет иерархии cgroup v2");
  if (auto entered = enterOwnGroup(root); !entered) return std::unexpected(entered.error());
  return was;
}

void leaveDaemonGroup(const Placement& placement) {
  std::string root = cgroupRoot();
  if (!root.empty()) restoreOne(root, ::getpid(), placement.from.empty() ? "/" : placement.from);
}

void removeDaemonGroup() {
  // A stopped scope is gone at once (collected whether or not it failed);
  // one that no longer exists makes systemctl fail, which says nothing.
  // A bring-up that failed where it could not leave the scope (systemd
  // without cgroup v2) would be stopped with it.
  if (systemdRuns() && !selfInScope()) (void)runQuietly("systemctl", {"stop", kDaemonScope});
  std::string root = cgroupRoot();
  if (!root.empty()) removeGroupDir(joinPath(root, kDaemonGroupName));
}
