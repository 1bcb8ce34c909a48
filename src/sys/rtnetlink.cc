#include "sys/rtnetlink.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "sys/netlink.h"

namespace {

constexpr uint32_t kSequence = 1;

// Each message of `messages` of type `type`, with its payload after `header`
// bytes of fixed part, to `each(fixed part, attributes)`.
template <typename Each>
void eachMessage(std::string_view messages, uint16_t type, size_t header, Each each) {
  for (size_t at = 0; messages.size() - at >= sizeof(nlmsghdr);) {
    nlmsghdr h;
    std::memcpy(&h, messages.data() + at, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > messages.size() - at) return;
    std::string_view body = messages.substr(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    at += std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), messages.size() - at);
    if (h.nlmsg_type != type || body.size() < NLMSG_ALIGN(header)) continue;
    each(body.substr(0, header), body.substr(NLMSG_ALIGN(header)));
  }
}

// Each attribute of `attributes` to `each(type, payload)`.
template <typename Each>
void eachAttribute(std::string_view attributes, Each each) {
  for (size_t at = 0; attributes.size() - at >= sizeof(nlattr);) {
    nlattr a;
    std::memcpy(&a, attributes.data() + at, sizeof a);
    if (a.nla_len < sizeof a || a.nla_len > attributes.size() - at) return;
    each(static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK),
         attributes.substr(at + NLA_HDRLEN, a.nla_len - NLA_HDRLEN));
    at += std::min<size_t>(NLA_ALIGN(a.nla_len), attributes.size() - at);
  }
}

std::optional<uint32_t> u32(std::string_view payload) {
  if (payload.size() < sizeof(uint32_t)) return std::nullopt;
  uint32_t value;
  std::memcpy(&value, payload.data(), sizeof value);
  return value;
}

// The messages of one dump, up to its end; nothing when it could not be
// asked, failed or was cut short.
std::optional<std::string> dump(uint16_t type, int family) {
  NetlinkAsk kernel(NETLINK_ROUTE);
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kSequence;
  request.body.rtgen_family = static_cast<unsigned char>(family);
  if (!kernel.ok() ||
      !kernel.send(std::string_view(reinterpret_cast<const char*>(&request), request.header.nlmsg_len)))
    return std::nullopt;
  std::string messages;
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (;;) {
    auto answer = kernel.receive(buffer);
    if (!answer) return std::nullopt;
    std::string_view got = *answer;
    bool done = false, failed = false;
    // A dump interrupted by a change is incomplete: what it lists proves nothing.
    for (size_t at = 0; got.size() - at >= sizeof(nlmsghdr);) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(got.data() + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got.size() - at) return std::nullopt;
      if (h->nlmsg_seq == kSequence && h->nlmsg_type == NLMSG_DONE) done = true;
      if (h->nlmsg_seq == kSequence && h->nlmsg_type == NLMSG_ERROR) failed = true;
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) failed = true;
      at += std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), got.size() - at);
    }
    if (failed) return std::nullopt;
    messages.append(got);
    if (done) return messages;
  }
}

}  // namespace

std::vector<PolicyRule> rulesIn(std::string_view messages) {
  std::vector<PolicyRule> rules;
  eachMessage(messages, RTM_NEWRULE, sizeof(fib_rule_hdr),
              [&](std::string_view fixed, std::string_view attributes) {
                fib_rule_hdr header;
                std::memcpy(&header, fixed.data(), sizeof header);
                PolicyRule rule{.table = header.table,
                                .invert = (header.flags & FIB_RULE_INVERT) != 0,
                                .fwmark = std::nullopt,
                                .suppressPrefixLength = std::nullopt};
                eachAttribute(attributes, [&](uint16_t type, std::string_view payload) {
                  if (type == FRA_TABLE && u32(payload)) rule.table = *u32(payload);
                  if (type == FRA_FWMARK) rule.fwmark = u32(payload);
                  if (type == FRA_SUPPRESS_PREFIXLEN) rule.suppressPrefixLength = u32(payload);
                });
                rules.push_back(rule);
              });
  return rules;
}

std::vector<uint32_t> routeTablesIn(std::string_view messages) {
  std::vector<uint32_t> tables;
  eachMessage(messages, RTM_NEWROUTE, sizeof(rtmsg),
              [&](std::string_view fixed, std::string_view attributes) {
                rtmsg header;
                std::memcpy(&header, fixed.data(), sizeof header);
                uint32_t table = header.rtm_table;
                // Tables above 255 are named only by the attribute.
                eachAttribute(attributes, [&](uint16_t type, std::string_view payload) {
                  if (type == RTA_TABLE && u32(payload)) table = *u32(payload);
                });
                tables.push_back(table);
              });
  return tables;
}

std::optional<std::vector<PolicyRule>> policyRules(int family) {
  auto messages = dump(RTM_GETRULE, family);
  if (!messages) return std::nullopt;
  return rulesIn(*messages);
}

std::optional<bool> tableHasRoutes(int family, uint32_t table) {
  auto messages = dump(RTM_GETROUTE, family);
  if (!messages) return std::nullopt;
  for (uint32_t t : routeTablesIn(*messages))
    if (t == table) return true;
  return false;
}

std::optional<bool> linkExists(const std::string& name) {
  if (::if_nametoindex(name.c_str()) != 0) return true;
  if (errno == ENODEV) return false;
  return std::nullopt;
}
