/*
 * Undoes a tunnel's network setup by reverting DNS, stopping the split and the core, then deleting
 * routes, rules and the interface through ip, whose failures are ignored so that a partial setup
 * is cleared too.
 */
#include "tunnel/teardown.h"

#include <unistd.h>

#include "split/split_control.h"
#include "sys/fatal.h"
#include "sys/file.h"
#include "sys/runner.h"
#include "sys/strings.h"
#include "tunnel/core.h"
#include "tunnel/dns.h"

namespace {

const std::string kBypassRoutes = "/run/korvelin-bypass-routes";
constexpr int kMaxRuleDeletions = 16;

void removeBypassRoutes() {
  auto content = readFile(kBypassRoutes);
  if (!content) return;
  for (auto line : splitAll(trimSpace(*content), '\n')) {
    auto f = fields(line);
    if (f.size() != 3) continue;
    (void)run("ip", {"-4", "route", "del", std::string(f[0]), "via", std::string(f[1]), "dev",
                     std::string(f[2])});
  }
  (void)removeFile(kBypassRoutes);
}

// Repeated bring-ups may have left several copies of a rule; one goes per run.
void deleteRule(const std::vector<std::string>& selector) {
  std::vector<std::string> args{"-4", "rule", "del"};
  args.insert(args.end(), selector.begin(), selector.end());
  // The first failed deletion ends the loop, so three copies take four runs; the cap bounds it if
  // deletions keep succeeding.
  for (int i = 0; i < kMaxRuleDeletions; ++i)
    if (!run("ip", args)) break;
}

}  // namespace

void cleanNetwork() {
  revertDNS();
  stopSplit();
  stopCore();
  removeBypassRoutes();
  deleteRule({"not", "fwmark", "51820", "table", "51820"});
  deleteRule({"table", "main", "suppress_prefixlength", "0"});
  (void)run("ip", {"-4", "route", "flush", "table", "51820"});
  (void)run("ip", {"link", "del", "dev", kInterface});
  restoreResolvConf();
}

void down() {
  if (::geteuid() != 0) fatal({"нужны права администратора"});
  cleanNetwork();
}
