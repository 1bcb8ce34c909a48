#include "tunnel/dns.h"

#include "sys/file.h"
#include "sys/process.h"
#include "sys/runner.h"
#include "tunnel/core.h"

namespace {

bool linkDNS(const profile& p) {
  std::vector<std::string> args{"dns", kInterface};
  args.insert(args.end(), p.dns.begin(), p.dns.end());
  if (run("resolvectl", args) && run("resolvectl", {"domain", kInterface, "~."})) return true;
  (void)run("resolvectl", {"revert", kInterface});
  return false;
}

// The backup is complete on disk before the host's file is touched, and it is
// renamed into place, so a crash leaves either no backup (file untouched) or a
// whole one that the teardown can put back. The host's file itself is
// replaced whole where its file system allows.
void rewriteResolvConf(const profile& p) {
  auto own = readFile(kResolvConf);
  if (!own) return;
  if (!replaceFile(kResolvBackup, kResolvBackupTemp, *own, 0600)) return;
  (void)rewriteFile(kResolvConf, resolvConfText(p.dns), 0644);
}

// What an action killed between writing a temporary and renaming it left.
void removeTemporaries() {
  (void)removeFile(kResolvBackupTemp);
  (void)removeFile(rewriteTemp(kResolvConf));
}

}  // namespace

std::string resolvConfText(const std::vector<std::string>& servers) {
  std::string text;
  for (const auto& server : servers) text += "nameserver " + server + "\n";
  return text;
}

void setDNS(const profile& p) {
  if (p.dns.empty() || !isFull(p)) return;
  if (findExecutable("resolvectl") && linkDNS(p)) return;
  rewriteResolvConf(p);
}

void revertDNS() {
  if (findExecutable("resolvectl")) (void)run("resolvectl", {"revert", kInterface});
}

void restoreResolvConf() {
  removeTemporaries();
  auto backup = readFile(kResolvBackup);
  if (!backup) return;
  // The backup goes only once the host's file holds it again.
  if (rewriteFile(kResolvConf, *backup, 0644)) (void)removeFile(kResolvBackup);
}
