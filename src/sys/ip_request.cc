#include "sys/ip_request.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "sys/address.h"
#include "sys/netlink.h"
#include "sys/process.h"

namespace {

constexpr uint32_t kSequence = 1;

// One request: the netlink header, the fixed part of its type, attributes.
class Request {
 public:
  template <typename Fixed>
  Request(uint16_t type, uint16_t flags, const Fixed& fixed) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    header.nlmsg_seq = kSequence;
    append(&header, sizeof header);
    append(&fixed, sizeof fixed);
  }

  void attribute(uint16_t type, std::span<const uint8_t> payload) {
    nlattr a{};
    a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + payload.size());
    a.nla_type = type;
    append(&a, sizeof a);
    append(payload.data(), payload.size());
  }
  void attribute32(uint16_t type, uint32_t value) {
    attribute(type, std::span(reinterpret_cast<const uint8_t*>(&value), sizeof value));
  }

  // The message with its length filled in.
  std::string_view message() {
    auto length = static_cast<uint32_t>(bytes_.size());
    std::memcpy(bytes_.data(), &length, sizeof length);
    return bytes_;
  }

 private:
  void append(const void* data, size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
    bytes_.resize(NLMSG_ALIGN(bytes_.size()), '\0');
  }
  std::string bytes_;
};

// Sends the request and reads the kernel's acknowledgement.
IpSent send(Request& request) {
  NetlinkAsk kernel(NETLINK_ROUTE);
  if (!kernel.ok() || !kernel.send(request.message())) return IpSent::unsent;
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    auto answer = kernel.receive(buffer);
    // Without an answer, whether the kernel carried it out cannot be told:
    // the tool runs, and the worst it can do is to fail on what the request
    // did, which fails the bring-up rather than leaving a step out.
    if (!answer) return IpSent::refused;
    std::string_view got = *answer;
    for (size_t at = 0; got.size() - at >= sizeof(nlmsghdr);) {
      nlmsghdr h;
      std::memcpy(&h, got.data() + at, sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > got.size() - at) return IpSent::refused;
      if (h.nlmsg_seq == kSequence && h.nlmsg_type == NLMSG_ERROR &&
          h.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        nlmsgerr error;
        std::memcpy(&error, got.data() + at + NLMSG_HDRLEN, sizeof error);
        return error.error == 0 ? IpSent::done : IpSent::refused;
      }
      at += std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), got.size() - at);
    }
  }
}

std::optional<uint32_t> decimal(std::string_view text) {
  uint32_t value = 0;
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint32_t> table(std::string_view text) {
  if (text == "main") return RT_TABLE_MAIN;
  return decimal(text);
}

// An address or a network as ip reads it: the family from the text, all
// bits of the family without a length.
struct Prefix {
  int family = AF_UNSPEC;
  std::vector<uint8_t> bytes;
  int bits = 0;
};

std::optional<Prefix> prefix(std::string_view text) {
  bool hasBits = text.find('/') != std::string_view::npos;
  if (isIPv6Text(text)) {
    auto net = hasBits ? parseIpv6Net(text) : std::nullopt;
    auto address = hasBits ? std::nullopt : parseIpv6(text);
    if (!net && !address) return std::nullopt;
    Ipv6 bytes = net ? net->address : *address;
    return Prefix{AF_INET6, {bytes.begin(), bytes.end()}, net ? net->bits : 128};
  }
  auto net = hasBits ? parseIpv4Net(text) : std::nullopt;
  auto address = hasBits ? std::nullopt : parseIpv4(text);
  if (!net && !address) return std::nullopt;
  Ipv4 bytes = net ? net->address : *address;
  return Prefix{AF_INET, {bytes.begin(), bytes.end()}, net ? net->bits : 32};
}

std::optional<uint32_t> linkIndex(const std::string& name) {
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::nullopt;
  return index;
}

using Words = std::span<const std::string>;

// address add ADDRESS dev LINK
IpSent addAddress(int family, Words w) {
  if (w.size() != 4 || w[0] != "add" || w[2] != "dev") return IpSent::unsent;
  auto local = prefix(w[1]);
  // ip gives loopback addresses host scope: left to it.
  if (!local || (family != AF_UNSPEC && family != local->family) ||
      (local->family == AF_INET && local->bytes[0] == 127))
    return IpSent::unsent;
  auto index = linkIndex(w[3]);
  if (!index) return IpSent::unsent;
  ifaddrmsg fixed{};
  fixed.ifa_family = static_cast<uint8_t>(local->family);
  fixed.ifa_prefixlen = static_cast<uint8_t>(local->bits);
  fixed.ifa_index = *index;
  Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, fixed);
  request.attribute(IFA_LOCAL, local->bytes);
  request.attribute(IFA_ADDRESS, local->bytes);
  return send(request);
}

// link set mtu MTU up dev LINK
IpSent setLink(int family, Words w) {
  if (family != AF_UNSPEC || w.size() != 6 || w[0] != "set" || w[1] != "mtu" || w[3] != "up" ||
      w[4] != "dev")
    return IpSent::unsent;
  auto mtu = decimal(w[2]);
  auto index = linkIndex(w[5]);
  if (!mtu || !index) return IpSent::unsent;
  ifinfomsg fixed{};
  fixed.ifi_family = AF_UNSPEC;
  fixed.ifi_index = static_cast<int>(*index);
  fixed.ifi_flags = IFF_UP;
  fixed.ifi_change = IFF_UP;
  Request request(RTM_NEWLINK, 0, fixed);
  request.attribute32(IFLA_MTU, *mtu);
  return send(request);
}

// The table as ip names it in a header: itself below 256, else "unspecified"
// with the number in an attribute.
uint8_t headerTable(uint32_t table) {
  return static_cast<uint8_t>(table < 256 ? table : RT_TABLE_UNSPEC);
}

// A route request of `type` and `scope` in `table`.
Request routeRequest(rtmsg fixed, uint16_t flags, uint32_t table, uint8_t type, uint8_t scope) {
  fixed.rtm_type = type;
  fixed.rtm_scope = scope;
  fixed.rtm_table = headerTable(table);
  Request request(RTM_NEWROUTE, flags, fixed);
  if (table >= 256) request.attribute32(RTA_TABLE, table);
  return request;
}

// route add|replace DESTINATION dev LINK [table TABLE], and
// route add unreachable default metric METRIC table TABLE
IpSent addRoute(int family, Words w) {
  if (w.size() < 2 || (w[0] != "add" && w[0] != "replace")) return IpSent::unsent;
  uint16_t flags = NLM_F_CREATE | static_cast<uint16_t>(w[0] == "add" ? NLM_F_EXCL : NLM_F_REPLACE);
  rtmsg fixed{};
  fixed.rtm_protocol = RTPROT_BOOT;
  fixed.rtm_family = static_cast<uint8_t>(family);
  if (w[1] == "unreachable") {
    if (family == AF_UNSPEC || w.size() != 7 || w[0] != "add" || w[2] != "default" ||
        w[3] != "metric" || w[5] != "table")
      return IpSent::unsent;
    auto metric = decimal(w[4]);
    auto number = table(w[6]);
    if (!metric || !number) return IpSent::unsent;
    Request request = routeRequest(fixed, flags, *number, RTN_UNREACHABLE, RT_SCOPE_UNIVERSE);
    request.attribute32(RTA_PRIORITY, *metric);
    return send(request);
  }
  if ((w.size() != 4 && w.size() != 6) || w[2] != "dev" || (w.size() == 6 && w[4] != "table"))
    return IpSent::unsent;
  std::optional<Prefix> destination;
  if (w[1] != "default") {
    destination = prefix(w[1]);
    if (!destination || (family != AF_UNSPEC && family != destination->family))
      return IpSent::unsent;
    fixed.rtm_family = static_cast<uint8_t>(destination->family);
    fixed.rtm_dst_len = static_cast<uint8_t>(destination->bits);
  } else if (family == AF_UNSPEC) {
    return IpSent::unsent;
  }
  auto index = linkIndex(w[3]);
  auto number = w.size() == 6 ? table(w[5]) : std::optional<uint32_t>(RT_TABLE_MAIN);
  if (!index || !number) return IpSent::unsent;
  // A route without a gateway reaches its destination on the link itself.
  Request request = routeRequest(fixed, flags, *number, RTN_UNICAST, RT_SCOPE_LINK);
  if (destination) request.attribute(RTA_DST, destination->bytes);
  request.attribute32(RTA_OIF, *index);
  return send(request);
}

// rule add|del [not] fwmark MARK table TABLE,
// rule add|del table TABLE suppress_prefixlength BITS
IpSent changeRule(int family, Words w) {
  if (family == AF_UNSPEC || w.empty() || (w[0] != "add" && w[0] != "del")) return IpSent::unsent;
  bool add = w[0] == "add";
  fib_rule_hdr fixed{};
  fixed.family = static_cast<uint8_t>(family);
  // A deletion names no action, so that it finds a rule of any.
  fixed.action = add ? FR_ACT_TO_TBL : FR_ACT_UNSPEC;
  std::optional<uint32_t> mark, number, suppress;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "not") {
      fixed.flags |= FIB_RULE_INVERT;
      continue;
    }
    if (i + 1 == w.size()) return IpSent::unsent;
    std::optional<uint32_t>* slot = w[i] == "fwmark"                  ? &mark
                                    : w[i] == "table"                 ? &number
                                    : w[i] == "suppress_prefixlength" ? &suppress
                                                                      : nullptr;
    if (!slot || *slot) return IpSent::unsent;
    *slot = w[i] == "table" ? table(w[i + 1]) : decimal(w[i + 1]);
    if (!*slot) return IpSent::unsent;
    ++i;
  }
  if (!number || (!mark && !suppress)) return IpSent::unsent;
  fixed.table = headerTable(*number);
  Request request(add ? RTM_NEWRULE : RTM_DELRULE,
                  add ? static_cast<uint16_t>(NLM_F_CREATE | NLM_F_EXCL) : uint16_t{0}, fixed);
  if (*number >= 256) request.attribute32(FRA_TABLE, *number);
  if (mark) request.attribute32(FRA_FWMARK, *mark);
  if (suppress) request.attribute32(FRA_SUPPRESS_PREFIXLEN, *suppress);
  return send(request);
}

// The request is ip's own only where the ip found first is iproute2's (in
// /sbin or /bin, or their merged-/usr twins); any other (a wrapper of the
// administrator's, or none at all) runs as before.
bool packagedIp() {
  auto found = findExecutable("ip");
  return found && (*found == "/usr/sbin/ip" || *found == "/usr/bin/ip" || *found == "/sbin/ip" ||
                   *found == "/bin/ip");
}

}  // namespace

IpSent sendIpCommand(const std::vector<std::string>& args) {
  if (!packagedIp()) return IpSent::unsent;
  Words w(args);
  int family = AF_UNSPEC;
  if (!w.empty() && (w[0] == "-4" || w[0] == "-6")) {
    family = w[0] == "-4" ? AF_INET : AF_INET6;
    w = w.subspan(1);
  }
  if (w.empty()) return IpSent::unsent;
  Words rest = w.subspan(1);
  if (w[0] == "address") return addAddress(family, rest);
  if (w[0] == "link") return setLink(family, rest);
  if (w[0] == "route") return addRoute(family, rest);
  if (w[0] == "rule") return changeRule(family, rest);
  return IpSent::unsent;
}
