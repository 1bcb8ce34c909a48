/*
 * Handles slash paths as text: cleanPath splits a path into elements and rebuilds it from those
 * that remain, and the joined, absolute and parent forms all go through it. baseName alone cuts
 * its input as given, so a trailing "/" yields an empty name.
 */
#include "sys/path.h"

#include <unistd.h>

#include <climits>
#include <vector>

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." is not cancelled by the next one: "a/../../b" drops "a", keeps the second ".."
      // and gives "../b". In a rooted path nothing lies above, so the ".." is dropped.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  // A relative path can cancel to nothing, as "a/.." does.
  return out.empty() ? "." : out;
}

std::string absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return "";
  return joinPath(buffer, path);
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

std::string parentPath(std::string_view path) {
  std::string clean = cleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}
