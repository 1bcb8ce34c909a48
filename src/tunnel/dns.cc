#include "tunnel/dns.h"

#include "sys/address.h"
#include "sys/names.h"

namespace {

/// A backup of the host's file and the record of what replaced it.
struct BackupFiles {
  std::string host;
  std::string record;

  explicit BackupFiles(const std::string& base) : host(base), record(base + kRecordSuffix) {}
  std::string temp(const std::string& path) const { return path + kTempSuffix; }
};

const BackupFiles& runBackup() {
  static const BackupFiles files(kResolvBackup);
  return files;
}

const BackupFiles& keptBackup() {
  static const BackupFiles files(kKeptResolvBackup);
  return files;
}

bool linkDNS(TunnelSystem& host, const std::vector<std::string>& servers,
             const std::vector<std::string>& domains) {
  std::vector<std::string> args{"dns", kInterface};
  args.insert(args.end(), servers.begin(), servers.end());
  std::vector<std::string> routing{"domain", kInterface, "~."};
  routing.insert(routing.end(), domains.begin(), domains.end());
  if (host.run("resolvectl", args) && host.run("resolvectl", routing)) return true;
  (void)host.run("resolvectl", {"revert", kInterface});
  return false;
}

// The record goes first: a backup never stands without it. A crash before
// the host's file is touched leaves that file equal to the backup, so
// putting the backup back changes nothing.
bool keepBackup(TunnelSystem& host, const BackupFiles& at, const std::string& own,
                const std::string& text) {
  return host.replaceFile(at.record, at.temp(at.record), text, 0600) &&
         host.replaceFile(at.host, at.temp(at.host), own, 0600);
}

// The kept copy is best effort: without /var/lib the tunnel still comes up,
// and only a reboot before the next `down` would miss it.
void keepAcrossReboot(TunnelSystem& host, const std::string& own, const std::string& text) {
  if (!host.makeDirectory(kKeptStateDir, 0700)) return;
  (void)keepBackup(host, keptBackup(), own, text);
}

// The takeover and the restore exclude each other: a restore (of a down, of
// an up's clean start, of the boot step) that came between the takeover
// keeping the host's file and writing the tunnel's would drop the backups,
// and the tunnel's servers would then stay in the file with nothing to put
// back. Where no lock can be had, each goes on alone.
FileLock holdResolvConf(TunnelSystem& host) { return host.lockFile(kResolvLock); }

// The backups are complete on disk before the host's file is touched, and
// renamed into place, so a crash leaves either no backup (file untouched) or
// a whole one that the teardown can put back. The host's file itself is
// replaced whole where its file system allows.
void rewriteResolvConf(TunnelSystem& host, const std::vector<std::string>& servers,
                       const std::vector<std::string>& domains) {
  FileLock held = holdResolvConf(host);
  auto own = host.readFile(kResolvConf);
  if (!own) return;
  std::string text = resolvConfText(servers, domains);
  if (!keepBackup(host, runBackup(), *own, text)) return;
  keepAcrossReboot(host, *own, text);
  (void)host.rewriteFile(kResolvConf, text, 0644);
}

std::optional<std::string> readIfThere(TunnelSystem& host, const std::string& path) {
  auto content = host.readFile(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// What an action killed between writing a temporary and renaming it left.
void removeTemporaries(TunnelSystem& host) {
  for (const BackupFiles* at : {&runBackup(), &keptBackup()}) {
    (void)host.removeFile(at->temp(at->host));
    (void)host.removeFile(at->temp(at->record));
  }
  (void)host.removeFile(host.rewriteTemp(kResolvConf));
}

void dropBackup(TunnelSystem& host, const BackupFiles& at) {
  (void)host.removeFile(at.host);
  (void)host.removeFile(at.record);
}

}  // namespace

std::optional<std::string> serverAddress(std::string_view item) {
  if (auto v4 = parseIpv4(item)) return formatIpv4(*v4);
  size_t zone = item.find('%');
  auto v6 = parseIpv6(item.substr(0, zone));
  if (!v6) return std::nullopt;
  std::string text = formatIpv6(*v6);
  if (zone != std::string_view::npos) text += item.substr(zone);
  return text;
}

std::vector<std::string> dnsServers(const profile& p) {
  std::vector<std::string> servers;
  for (const auto& item : p.dns)
    if (serverAddress(item)) servers.push_back(item);
  return servers;
}

std::vector<std::string> searchDomains(const profile& p) {
  std::vector<std::string> domains;
  for (const auto& item : p.dns)
    if (!serverAddress(item)) domains.push_back(item);
  return domains;
}

std::string resolvConfText(const std::vector<std::string>& servers,
                           const std::vector<std::string>& domains) {
  std::string text;
  for (const auto& server : servers) text += "nameserver " + server + "\n";
  if (domains.empty()) return text;
  text += "search";
  for (const auto& domain : domains) text += " " + domain;
  return text + "\n";
}

bool stillOurs(const std::optional<std::string>& current, const std::optional<std::string>& written,
               const std::string& backup) {
  if (!written) return true;
  if (!current) return false;
  return written->starts_with(*current) || backup.starts_with(*current);
}

void setDNS(TunnelSystem& host, const TunnelSettings& tunnel) {
  if (tunnel.servers.empty() || !tunnel.full) return;
  if (host.hasTool("resolvectl") && linkDNS(host, tunnel.servers, tunnel.domains)) return;
  rewriteResolvConf(host, tunnel.servers, tunnel.domains);
}

void revertDNS(TunnelSystem& host) {
  if (host.hasTool("resolvectl")) (void)host.runQuietly("resolvectl", {"revert", kInterface});
}

void restoreResolvConf(TunnelSystem& host) {
  FileLock held = holdResolvConf(host);
  removeTemporaries(host);
  // After a reboot /run is empty and only the kept copy is left.
  const BackupFiles& from = host.readFile(runBackup().host) ? runBackup() : keptBackup();
  auto backup = host.readFile(from.host);
  // The backups stay for the next try until the host's file holds its own again.
  if (backup &&
      stillOurs(readIfThere(host, kResolvConf), readIfThere(host, from.record), *backup) &&
      !host.rewriteFile(kResolvConf, *backup, 0644))
    return;
  dropBackup(host, runBackup());
  dropBackup(host, keptBackup());
  // The folder is made for the kept copy and goes with it.
  host.removeDirectory(kKeptStateDir);
}
