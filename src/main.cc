// korvelin-helper: the privileged side of the VPN client, one action per run.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "session/bringup.h"
#include "session/teardown.h"
#include "split/split_control.h"
#include "sys/fatal.h"
#include "sys/names.h"
#include "sys/path.h"
#include "sys/process_state.h"
#include "sys/runner.h"
#include "tunnel/dns.h"
#include "tunnel/host_tunnel_system.h"
#include "version.h"
#include "watch/gate/exec_gate.h"
#include "watch/watcher.h"

namespace {

constexpr char kNeedsRoot[] = "нужны права администратора";
constexpr char kOnlyFromUp[] = "split-watch запускает только up";
constexpr char kOnlyFromWatcher[] = "split-gate запускает только split-watch";

using Args = std::vector<std::string>;

void actionUp(const Args& operands) {
  std::string list = operands.size() > 2 ? absolutePath(operands[2]) : "";
  if (auto done = up(absolutePath(operands[0]), absolutePath(operands[1]), list); !done)
    fatal(done.error());
}

void actionDown(const Args&) { down(); }

// At boot, before the network: a tunnel that a reboot or a power loss ended
// may have left its servers in /etc/resolv.conf.
void actionRestoreDNS(const Args&) {
  HostTunnelSystem host;
  restoreResolvConf(host);
}

void actionState(const Args&) {
  std::exit(output("ip", {"link", "show", "dev", kInterface}).empty() ? 1 : 0);
}

void actionSplitWatch(const Args& operands) { splitWatch(operands[0]); }

void actionSplitGate(const Args&) {
  switch (runExecGate()) {
    case GateEnd::notWatcherLink:
      fatal({kOnlyFromWatcher});
    case GateEnd::failed:
      std::exit(1);
    case GateEnd::watcherGone:
      std::exit(0);
  }
}

// For a client that must know which helper it calls: no root, no operands.
void actionVersion(const Args&) {
  std::string line = std::string(kHelperName) + " " + kVersion + "\n";
  ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
  std::exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
}

void actionSplitReload(const Args&) {
  if (auto done = reloadSplit(); !done) fatal(done.error());
}

/// An action and what it needs before it runs: the operand count is checked
/// first, then root rights (when `rootMessage` is set); each has its message.
struct Action {
  const char* name;
  void (*handler)(const Args& operands);
  size_t minOperands = 0;
  const char* operandsMessage = nullptr;
  const char* rootMessage = nullptr;
};

constexpr Action kActions[] = {
    {"up", actionUp, 2, "up требует профиль и ядро", kNeedsRoot},
    {"down", actionDown, 0, nullptr, kNeedsRoot},
    {"state", actionState},
    {"restore-dns", actionRestoreDNS, 0, nullptr, kNeedsRoot},
    {"split-watch", actionSplitWatch, 1, kOnlyFromUp, kOnlyFromUp},
    {"split-gate", actionSplitGate, 0, nullptr, kOnlyFromWatcher},
    {"split-reload", actionSplitReload, 0, nullptr, kNeedsRoot},
    {"version", actionVersion},
    {"--version", actionVersion},
};

// The one root check of the program: every privileged action passes here.
// pkexec and sudo pass the caller's resource limits and umask on; a
// privileged action replaces them before it changes anything, and the core,
// the watcher and the tools inherit its own.
void admit(const Action& action, const Args& operands) {
  if (operands.size() < action.minOperands) fatal({action.operandsMessage});
  if (action.rootMessage == nullptr) return;
  if (::geteuid() != 0) fatal({action.rootMessage});
  if (auto cleaned = cleanProcessState(); !cleaned) fatal(cleaned.error());
}

}  // namespace

int main(int argc, char** argv) {
  // A tool that exits before reading all of its input must not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  if (argc < 2) fatal({"нужно действие up/down"});
  std::string name = argv[1];
  Args operands(argv + 2, argv + argc);
  for (const Action& action : kActions) {
    if (name == action.name) {
      admit(action, operands);
      action.handler(operands);
      return 0;
    }
  }
  fatal({"неизвестное действие"});
}
