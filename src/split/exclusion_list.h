#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"
#include "sys/names.h"

/// The loaded exclusion list.
struct splitRules {
  std::set<std::string> names;       ///< executable base names, at most 64
  std::set<std::string> paths;       ///< clean absolute executable paths
  std::vector<std::string> domains;  ///< lower case, first appearance, no repeats
  std::vector<std::string> ips;      ///< dotted IPv4 addresses, file order
  std::vector<std::string> nets;     ///< canonical IPv4 networks, file order
  std::vector<std::string> ips6;     ///< compressed IPv6 addresses, file order
  std::vector<std::string> nets6;    ///< canonical IPv6 networks of /16 or longer, file order
  int uid = -1;                      ///< owner of the list file; -1 when unknown
  /// Application entries that no program can match (a name with "/", a path
  /// that is not absolute), each as the JSON member that names it, file order.
  std::vector<std::string> neverMatching;
};

/// The list file as written: applications and destinations.
struct splitFile {
  struct app {
    std::string name;
    std::string path;
  };
  std::vector<app> apps;
  std::vector<std::string> domains;
};

/// Executables that are never excluded: the init system, display servers and
/// shells, message buses, sound servers, log-in, display managers, the
/// network manager and this system's own two programs.
inline constexpr std::array<std::string_view, 21> protectedNames = {
    "systemd",        "init",        "Xorg",        "Xwayland",       "gnome-shell",
    "kwin_wayland",   "kwin_x11",    "plasmashell", "dbus-daemon",    "dbus-broker",
    "pipewire",       "wireplumber", "pulseaudio",  "sshd",           "login",
    "sddm",           "gdm",         "lightdm",     "NetworkManager", kCoreName,
    kHelperName};

/// True when `name` is one of `protectedNames` (exact, case-sensitive).
bool isProtectedName(std::string_view name);

/// True when the rules exclude the program at `exe`, a path as a process's
/// executable link names it: its base name is listed or its whole path is,
/// and the base name is not protected. Both lookups are exact.
bool listsExecutable(const splitRules& rules, std::string_view exe);

/// True when `text` is a domain name the list accepts: at most 253 bytes, at
/// least one dot, and every dot-separated piece a valid label.
bool validDomain(std::string_view text);

/// True for 1 to 63 characters from a-z, 0-9 and "-", not starting or ending with "-".
bool validLabel(std::string_view label);

/// Decodes the list's bytes; the error is the reader's message.
Result<splitFile> decodeSplit(std::string_view content);

/// Sorts a decoded list into rules for a file owned by `uid`: destinations
/// cleaned, classified and limited, applications checked (what can never
/// match noted in `neverMatching`), and applications dropped unless the
/// owner is a user other than root.
splitRules sortSplit(const splitFile& file, int uid);

/// The list's IPv4 addresses and networks, as the set `nets` takes them.
std::vector<std::string> listedNets(const splitRules& rules);

/// The list's IPv6 addresses and networks, as the set `nets6` takes them.
std::vector<std::string> listedNets6(const splitRules& rules);

/// Reads, checks and sorts the exclusion list at `path`.
Result<splitRules> loadSplit(const std::string& path);
