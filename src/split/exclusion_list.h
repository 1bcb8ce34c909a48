#pragma once

#include <set>
#include <string>
#include <vector>

#include "sys/error.h"

/// The loaded exclusion list.
struct splitRules {
  std::set<std::string> names;       ///< executable base names, at most 64
  std::set<std::string> paths;       ///< clean absolute executable paths
  std::vector<std::string> domains;  ///< lower case, first appearance, no repeats
  std::vector<std::string> ips;      ///< dotted IPv4 addresses, file order
  std::vector<std::string> nets;     ///< canonical IPv4 networks, file order
  int uid = -1;                      ///< owner of the list file; -1 when unknown
};

/// Reads, checks and sorts the exclusion list at `path`.
Result<splitRules> loadSplit(const std::string& path);
