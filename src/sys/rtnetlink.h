#pragma once

// Looks at the routing state through rtnetlink, for the teardown to leave
// out the deletions that would find nothing: each costs a tool run, and on
// a clean host every one of them fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// A policy rule as the kernel lists it, by what the teardown's deletions select.
struct PolicyRule {
  uint32_t table = 0;
  bool invert = false;  ///< "not": the selector matches what it does not name
  std::optional<uint32_t> fwmark;
  std::optional<uint32_t> suppressPrefixLength;
};

/// The policy rules of `family` (AF_INET or AF_INET6); nothing when the
/// kernel could not be asked or the dump did not end, so that a caller then
/// does what it would do without looking.
std::optional<std::vector<PolicyRule>> policyRules(int family);

/// Whether routing table `table` holds a route of `family`; nothing as above.
std::optional<bool> tableHasRoutes(int family, uint32_t table);

/// Whether a link named `name` exists; nothing when that could not be told.
std::optional<bool> linkExists(const std::string& name);

/// The rules in the messages of a rule dump (RTM_NEWRULE), in order.
std::vector<PolicyRule> rulesIn(std::string_view messages);

/// The routing tables that the routes in a route dump's messages lie in.
std::vector<uint32_t> routeTablesIn(std::string_view messages);
