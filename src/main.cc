// korvelin-helper: the privileged side of the VPN client, one action per run.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "split/split_control.h"
#include "sys/fatal.h"
#include "sys/path.h"
#include "sys/runner.h"
#include "tunnel/bringup.h"
#include "tunnel/teardown.h"
#include "watch/watcher.h"

namespace {

using Args = std::vector<std::string>;

void actionUp(const Args& operands) {
  if (operands.size() < 2) fatal({"up требует профиль и ядро"});
  std::string list = operands.size() > 2 ? absolutePath(operands[2]) : "";
  if (auto done = up(absolutePath(operands[0]), absolutePath(operands[1]), list); !done)
    fatal(done.error());
}

void actionDown(const Args&) { down(); }

void actionState(const Args&) {
  std::exit(output("ip", {"link", "show", "dev", "korvelin"}).empty() ? 1 : 0);
}

void actionSplitWatch(const Args& operands) {
  if (::geteuid() != 0 || operands.empty()) fatal({"split-watch запускает только up"});
  splitWatch(operands[0]);
}

void actionSplitReload(const Args&) {
  if (::geteuid() != 0) fatal({"нужны права администратора"});
  if (auto done = reloadSplit(); !done) fatal(done.error());
}

struct Action {
  const char* name;
  void (*handler)(const Args& operands);
};

constexpr Action kActions[] = {
    {"up", actionUp},
    {"down", actionDown},
    {"state", actionState},
    {"split-watch", actionSplitWatch},
    {"split-reload", actionSplitReload},
};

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
      action.handler(operands);
      return 0;
    }
  }
  fatal({"неизвестное действие"});
}
