#pragma once

// The system's fixed names: what the helper makes on the host and finds
// again later by name, possibly from another run or after a crash. A change
// here is a change of what an older run left behind would be recognised by.

#include <cstdint>
#include <string_view>

namespace names_detail {

constexpr bool decimal(std::string_view text, uint32_t value) {
  uint32_t parsed = 0;
  for (char c : text) parsed = parsed * 10 + static_cast<uint32_t>(c - '0');
  return !text.empty() && parsed == value;
}

// "0x" and eight lower-case hex digits, as nft prints a mark.
constexpr bool markHex(std::string_view text, uint32_t value) {
  if (text.size() != 10 || !text.starts_with("0x")) return false;
  uint32_t parsed = 0;
  for (char c : text.substr(2))
    parsed = parsed * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return parsed == value;
}

// `whole` is `head` followed by `tail`.
constexpr bool joined(std::string_view whole, std::string_view head, std::string_view tail) {
  return whole.size() == head.size() + tail.size() && whole.starts_with(head) &&
         whole.ends_with(tail);
}

}  // namespace names_detail

/// The tunnel's network interface, the core's one argument.
inline constexpr char kInterface[] = "korvelin";
/// The program names recognised in command lines.
inline constexpr char kCoreName[] = "korvelin-core";
inline constexpr char kHelperName[] = "korvelin-helper";

/// The full tunnel's routing table, which is also the firewall mark of the
/// core's own packets and of the split's bypassing ones.
inline constexpr uint32_t kTable = 51820;
/// kTable as `ip` and the core read it.
inline constexpr char kTableText[] = "51820";
/// kTable as an nft mark.
inline constexpr char kTableMark[] = "0x0000ca6c";
/// The conntrack mark of a bypassing connection.
inline constexpr char kBypassMark[] = "0x00003d17";
static_assert(names_detail::decimal(kTableText, kTable));
static_assert(names_detail::markHex(kTableMark, kTable));

/// The full tunnel's nft table (family inet) that refuses what would leave
/// beside the tunnel.
inline constexpr char kGuardTable[] = "korvelin_guard";
/// The split's nft table (family inet) and its cgroup, directly under the root.
inline constexpr char kSplitTable[] = "korvelin_split";
inline constexpr char kGroupName[] = "korvelin-split";
/// The group the core and the watcher run in, out of reach of the session
/// that called `up`: a transient scope of systemd in its slice where systemd
/// runs the host, else a group of the helper's own directly under the root.
inline constexpr char kDaemonScope[] = "korvelin-tunnel.scope";
inline constexpr char kDaemonSlice[] = "system.slice";
inline constexpr char kDaemonGroupName[] = "korvelin-tunnel";
static_assert(names_detail::joined(kDaemonScope, kDaemonGroupName, ".scope"));
/// The cgroup path of a process in the split's group, as /proc/<pid>/cgroup shows it.
inline constexpr char kGroupPath[] = "/korvelin-split";
static_assert(std::string_view(kGroupPath).substr(1) == kGroupName);

/// Files the helper keeps between its runs.
inline constexpr char kCorePidFile[] = "/run/korvelin-core.pid";
/// The device and inode of the executable file the core runs, beside its
/// PID file; written through a temporary with kTempSuffix.
inline constexpr char kCoreProgramFile[] = "/run/korvelin-core.program";
inline constexpr char kCoreProgramTemp[] = "/run/korvelin-core.program.new";
inline constexpr char kWatcherPidFile[] = "/run/korvelin-split.pid";
inline constexpr char kBypassRoutes[] = "/run/korvelin-bypass-routes";
/// The split's status, readable by every user, and the record of where the
/// captured processes came from.
inline constexpr char kStatusFile[] = "/run/korvelin-split.json";
inline constexpr char kOriginsFile[] = "/run/korvelin-split.origins";
/// The temporaries both are written to before the rename (kTempSuffix,
/// below), which a watcher killed in between leaves behind.
inline constexpr char kStatusTemp[] = "/run/korvelin-split.json.new";
inline constexpr char kOriginsTemp[] = "/run/korvelin-split.origins.new";
/// The file that the DNS takeover rewrites where resolvectl does not serve.
inline constexpr char kResolvConf[] = "/etc/resolv.conf";
/// The host's resolv.conf as it was before `up`. Beside it, with kRecordSuffix,
/// what `up` wrote in its place; each is written as a temporary with
/// kTempSuffix first.
inline constexpr char kResolvBackup[] = "/run/korvelin-resolv.conf";
/// Held by whoever takes /etc/resolv.conf over or puts it back, and there
/// only while one does.
inline constexpr char kResolvLock[] = "/run/korvelin-resolv.lock";
/// The same pair where a reboot or a power loss leaves it, for the boot step.
inline constexpr char kKeptStateDir[] = "/var/lib/korvelin-helper";
inline constexpr char kKeptResolvBackup[] = "/var/lib/korvelin-helper/resolv.conf";
inline constexpr char kRecordSuffix[] = ".tunnel";
inline constexpr char kTempSuffix[] = ".new";
static_assert(std::string_view(kKeptResolvBackup).starts_with(kKeptStateDir));
static_assert(names_detail::joined(kStatusTemp, kStatusFile, kTempSuffix));
static_assert(names_detail::joined(kCoreProgramTemp, kCoreProgramFile, kTempSuffix));
static_assert(names_detail::joined(kOriginsTemp, kOriginsFile, kTempSuffix));
/// The end of the hidden temporary that a file replaced whole is written to
/// beside it ("." + its name + this).
inline constexpr char kRewriteSuffix[] = ".korvelin-new";
/// The core's control socket for kInterface.
inline constexpr char kUapiSocket[] = "/var/run/amneziawg/korvelin.sock";
