#include "split/ruleset.h"

#include "sys/address.h"
#include "sys/names.h"
#include "sys/nf_tables.h"

// Excluded traffic is marked wherever its first route sends it, not only
// into the tunnel: a route that another program added to the main table may
// send it beside the tunnel, where the full tunnel's guard lets out only
// marked packets. Only the host's own traffic on lo is left alone.
std::string splitRuleset(std::string_view cgroupPath, int level) {
  const std::string bypass =
      std::string("ct mark set ") + kBypassMark + " meta mark set " + kTableMark;
  const std::string bypassed = std::string("ct mark ") + kBypassMark;
  const std::string tunnel = std::string("\"") + kInterface + "\"";
  std::string text = std::string("table inet ") + kSplitTable + " {\n" +
      "\tset addrs { type ipv4_addr; flags timeout; }\n"
      "\tset nets { type ipv4_addr; flags interval; auto-merge; }\n"
      "\tset addrs6 { type ipv6_addr; flags timeout; }\n"
      "\tset nets6 { type ipv6_addr; flags interval; auto-merge; }\n"
      "\tchain output {\n"
      "\t\ttype route hook output priority mangle; policy accept;\n"
      "\t\toifname \"lo\" return\n"
      "\t\t" + bypassed + " meta mark set " + kTableMark + " return\n"
      "\t\tct state != new return\n"
      "\t\tip daddr @nets " + bypass + " return\n"
      "\t\tip daddr @addrs " + bypass + " return\n"
      "\t\tip6 daddr @nets6 " + bypass + " return\n"
      "\t\tip6 daddr @addrs6 " + bypass + " return\n";
  if (!cgroupPath.empty())
    text += "\t\tsocket cgroupv2 level " + std::to_string(level) + " " + nftQuoted(cgroupPath) + " " +
            bypass + "\n";
  text += std::string("\t}\n") +
      "\tchain prerouting {\n"
      "\t\ttype filter hook prerouting priority mangle; policy accept;\n"
      "\t\t" + bypassed + " meta mark set " + kTableMark + "\n"
      "\t}\n"
      "\tchain postrouting {\n"
      "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
      "\t\t" + bypassed + " oifname != " + tunnel + " masquerade\n"
      "\t}\n"
      "}\n";
  return text;
}

std::string elements(const std::vector<std::string>& items, std::string_view lifetime) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
    if (!lifetime.empty()) {
      out += " timeout ";
      out += lifetime;
    }
  }
  return out;
}

std::string addCommand(std::string_view set, const std::vector<std::string>& items,
                       std::string_view lifetime) {
  return std::string("add element inet ") + kSplitTable + " " + std::string(set) + " { " +
         elements(items, lifetime) + " }\n";
}

// nft's "add element" leaves an element that is already in the set, and its
// running timeout, as it is. Deleting and adding it again in the same
// transaction gives it the full lifetime; the first add makes sure the delete
// finds every element, so the script neither fails on an element that has
// expired meanwhile nor on one that was never there.
std::string refreshCommand(std::string_view set, const std::vector<std::string>& items,
                           std::string_view lifetime) {
  std::string add = addCommand(set, items, lifetime);
  return add + "delete element inet " + kSplitTable + " " + std::string(set) + " { " +
         elements(items, "") + " }\n" + add;
}

Result<> nftAdd(std::string_view set, const std::vector<std::string>& items,
                std::string_view lifetime) {
  if (items.empty()) return {};
  if (lifetime.empty()) return nftScript(addCommand(set, items, lifetime));
  return nftScript(refreshCommand(set, items, lifetime));
}

Result<> nftFlush(std::string_view set) {
  return nftScript(std::string("flush set inet ") + kSplitTable + " " + std::string(set) + "\n");
}

std::pair<std::vector<std::string>, std::vector<std::string>> byFamily(
    const std::vector<std::string>& items) {
  std::pair<std::vector<std::string>, std::vector<std::string>> split;
  for (const std::string& item : items)
    (isIPv6Text(item) ? split.second : split.first).push_back(item);
  return split;
}
