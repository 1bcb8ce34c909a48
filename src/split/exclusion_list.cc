#include "split/exclusion_list.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "sys/address.h"
#include "split/json_reader.h"
#include "split/list_file.h"
#include "sys/path.h"
#include "sys/strings.h"

namespace {

constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxNames = 64;
constexpr int kMinIpv6Prefix = 16;

void addDestination(splitRules& rules, const std::string& entry) {
  if (auto address = parseIpv4(entry)) {
    rules.ips.push_back(formatIpv4(*address));
    return;
  }
  if (auto net = parseIpv4Net(entry)) {
    // Shorter prefixes would take whole swathes of the internet past the
    // tunnel; such a network is dropped, not tried as a name.
    if (net->bits >= 8) rules.nets.push_back(canonicalNet(*net));
    return;
  }
  if (auto address = parseIpv6(entry)) {
    rules.ips6.push_back(formatIpv6(*address));
    return;
  }
  if (auto net = parseIpv6Net(entry)) {
    // The same for IPv6: a /16 is 1/8192 of the global unicast space 2000::/3,
    // narrower than what an IPv4 /8 is of IPv4's.
    if (net->bits >= kMinIpv6Prefix) rules.nets6.push_back(canonicalNet(*net));
    return;
  }
  if (validDomain(entry)) rules.domains.push_back(entry);
}

void sortDestinations(splitRules& rules, const std::vector<std::string>& entries) {
  std::unordered_set<std::string> seen;
  for (const std::string& raw : entries) {
    std::string entry = lowerUnicode(trimSpace(raw));
    if (seen.size() >= kMaxEntries || seen.contains(entry)) continue;
    seen.insert(entry);
    addDestination(rules, entry);
  }
}

// The last element of a path, trailing slashes ignored: "/" for the root.
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path == "/" ? path : baseName(path);
}

// The member as the list has it, escaped so that it stays on one line of a
// message whatever bytes it holds.
std::string memberText(const char* key, const std::string& value) {
  return nlohmann::json{{key, value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A process's name (its comm) never holds "/", and an executable's path is
// always absolute: such entries are kept aside so that the user hears of them.
void sortApp(splitRules& rules, const splitFile::app& app) {
  std::string_view name = trimSpace(app.name);
  bool plainName = !name.empty() && name.find('/') == std::string_view::npos;
  if (plainName && !isProtectedName(name) && rules.names.size() < kMaxNames)
    rules.names.emplace(name);
  if (!name.empty() && !plainName) rules.neverMatching.push_back(memberText("name", app.name));
  std::string_view path = trimSpace(app.path);
  if (path.starts_with('/') && !isProtectedName(lastElement(path)))
    rules.paths.insert(cleanPath(path));
  if (!path.empty() && !path.starts_with('/'))
    rules.neverMatching.push_back(memberText("path", app.path));
}

}  // namespace

std::vector<std::string> listedNets(const splitRules& rules) {
  std::vector<std::string> listed = rules.ips;
  listed.insert(listed.end(), rules.nets.begin(), rules.nets.end());
  return listed;
}

std::vector<std::string> listedNets6(const splitRules& rules) {
  std::vector<std::string> listed = rules.ips6;
  listed.insert(listed.end(), rules.nets6.begin(), rules.nets6.end());
  return listed;
}

bool isProtectedName(std::string_view name) {
  return std::find(protectedNames.begin(), protectedNames.end(), name) != protectedNames.end();
}

bool listsExecutable(const splitRules& rules, std::string_view exe) {
  std::string_view name = baseName(exe);
  if (name.empty() || isProtectedName(name)) return false;
  return rules.names.contains(std::string(name)) || rules.paths.contains(std::string(exe));
}

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool validDomain(std::string_view text) {
  if (text.size() > 253 || text.find('.') == std::string_view::npos) return false;
  auto labels = splitAll(text, '.');
  return std::all_of(labels.begin(), labels.end(), validLabel);
}

Result<splitFile> decodeSplit(std::string_view content) {
  splitFile file;
  TextTarget name, path;
  ObjectTarget app({{"name", &name}, {"path", &path}});
  ListTarget<splitFile::app> apps(file.apps, [&](splitFile::app& a) {
    name.bind(a.name);
    path.bind(a.path);
    return &app;
  });
  TextListTarget domains(file.domains);
  ObjectTarget root({{"apps", &apps}, {"domains", &domains}});
  if (auto decoded = decodeJson(content, root); !decoded) return std::unexpected(decoded.error());
  return file;
}

splitRules sortSplit(const splitFile& file, int uid) {
  splitRules rules;
  rules.uid = uid;
  sortDestinations(rules, file.domains);
  for (const auto& app : file.apps) sortApp(rules, app);
  // Applications are matched by the UID of the list's owner: a list owned by
  // root would pull system services out of the tunnel, and an unknown owner
  // matches no one.
  if (uid <= 0) {
    rules.names.clear();
    rules.paths.clear();
  }
  return rules;
}

Result<splitRules> loadSplit(const std::string& path) {
  auto list = readListFile(path);
  if (!list) return std::unexpected(list.error());
  auto file = decodeSplit(list->content);
  if (!file) return wrap("список исключений не читается: ", file.error());
  return sortSplit(*file, list->uid);
}
