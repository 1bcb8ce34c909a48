/*
 * Turns addresses and networks of both families from text into bytes and back, and decides which
 * addresses are worth excluding. Parsing goes through one internal form that remembers the family;
 * the public parsers then divide the results so that an IPv4-mapped address counts as IPv4 and is
 * refused as IPv6. Formatting and the usefulness check unwrap mapped addresses in the same way.
 * Nothing here keeps state between calls.
 */
#include "sys/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// An address in either family: 4 bytes, or 16 when it is IPv6.
struct AnyAddress {
  // An IPv4 address fills only the first four; the rest stay zero.
  uint8_t bytes[16];
  bool v6;
};

std::optional<AnyAddress> parseAddress(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string copy(text);  // the C library wants a terminated string
  AnyAddress address{};
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes) == 1) return address;
  address.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes) == 1) return address;
  return std::nullopt;
}

bool mapped(const AnyAddress& a) { return a.v6 && isMappedIPv4(std::span(a.bytes, 16)); }

// For IPv6 the caller must have checked mapped() first, or these are just the tail of an unrelated
// address.
Ipv4 lastFour(const AnyAddress& a) {
  const uint8_t* from = a.v6 ? a.bytes + 12 : a.bytes;
  return {from[0], from[1], from[2], from[3]};
}

bool usefulIpv4(std::span<const uint8_t> address) {
  uint8_t a = address[0], b = address[1];
  bool unspecified = a == 0 && b == 0 && address[2] == 0 && address[3] == 0;
  bool broadcast = a == 255 && b == 255 && address[2] == 255 && address[3] == 255;
  bool loopback = a == 127, linkLocal = a == 169 && b == 254, multicast = a >= 224 && a <= 239;
  bool private_ = a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
  bool shared = a == 100 && b >= 64 && b <= 127;
  return !(unspecified || broadcast || loopback || linkLocal || multicast || private_ || shared);
}

// The IPv6 counterparts of the IPv4 refusals: the unspecified and loopback
// addresses, link-local fe80::/10, unique-local fc00::/7 (IPv6's private
// space) and multicast ff00::/8.
bool usefulIpv6(std::span<const uint8_t> address) {
  // Covers the first 15 bytes, so a last byte of 0 or 1 means :: or ::1, while ::2 passes.
  bool zeroHead = std::all_of(address.begin(), address.end() - 1, [](uint8_t b) { return b == 0; });
  bool unspecifiedOrLoopback = zeroHead && address[15] <= 1;
  // A /10 takes the top two bits of the second byte: 0xBF masks to 0x80 and matches, 0xC0 does
  // not.
  bool linkLocal = address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
  bool uniqueLocal = (address[0] & 0xFE) == 0xFC;
  bool multicast = address[0] == 0xFF;
  return !(unspecifiedOrLoopback || linkLocal || uniqueLocal || multicast);
}

// Three digits at most keep the value within 999, so it cannot overflow; the caller checks the
// limit of its family. "0" is taken, "08" and "+8" are not.
std::optional<int> parseBits(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  return bits;
}

}  // namespace

bool isMappedIPv4(std::span<const uint8_t> address) {
  // The size is compared first, so memcmp never reads past a shorter span.
  return address.size() == 16 &&
         std::memcmp(address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

Ipv6 mappedIPv4(const uint8_t* v4) {
  Ipv6 address{};
  std::memcpy(address.data(), kMappedPrefix, sizeof kMappedPrefix);
  std::memcpy(address.data() + 12, v4, 4);
  return address;
}

std::optional<Ipv4> parseIpv4(std::string_view text) {
  auto address = parseAddress(text);
  if (!address || (address->v6 && !mapped(*address))) return std::nullopt;
  return lastFour(*address);
}

std::optional<Ipv4Net> parseIpv4Net(std::string_view text) {
  // Any earlier slash stays in the address part, which inet_pton then refuses.
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parseAddress(text.substr(0, slash));
  auto bits = parseBits(text.substr(slash + 1));
  // The limit follows the family as written, so a mapped address may have a prefix of up to 128.
  if (!address || !bits || *bits > (address->v6 ? 128 : 32)) return std::nullopt;
  if (address->v6 && !mapped(*address)) return std::nullopt;
  return Ipv4Net{lastFour(*address), address->v6 ? *bits - 96 : *bits};
}

// Written by hand into a buffer on the stack: the snooper formats every
// address of every answer it reads.
std::string formatIpv4(const uint8_t* v4) {
  char text[15];
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i) text[n++] = '.';
    uint8_t v = v4[i];
    if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
    // Tests the whole value, not the tens digit, so 105 keeps its inner zero.
    if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
    text[n++] = static_cast<char>('0' + v % 10);
  }
  return std::string(text, n);
}

std::string canonicalNet(const Ipv4Net& net) {
  int bits = net.bits < 0 ? 0 : net.bits > 32 ? 32 : net.bits;
  uint32_t value = (uint32_t{net.address[0]} << 24) | (uint32_t{net.address[1]} << 16) |
                   (uint32_t{net.address[2]} << 8) | net.address[3];
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0. With 8 bits the
  // shift is 24 and the mask 0xFF000000.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  value &= mask;
  Ipv4 masked{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return formatIpv4(masked) + "/" + std::to_string(bits);
}

std::optional<Ipv6> parseIpv6(std::string_view text) {
  auto address = parseAddress(text);
  if (!address || !address->v6 || mapped(*address)) return std::nullopt;
  Ipv6 out;
  std::memcpy(out.data(), address->bytes, out.size());
  return out;
}

std::optional<Ipv6Net> parseIpv6Net(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parseIpv6(text.substr(0, slash));
  auto bits = parseBits(text.substr(slash + 1));
  if (!address || !bits || *bits > 128) return std::nullopt;
  return Ipv6Net{*address, *bits};
}

std::string formatIpv6(const Ipv6& address) {
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return text;
}

std::string canonicalNet(const Ipv6Net& net) {
  int bits = net.bits < 0 ? 0 : net.bits > 128 ? 128 : net.bits;
  Ipv6 masked = net.address;
  for (int i = 0; i < 16; ++i) {
    // How many leading bits of byte i survive. For /20, bytes 0 and 1 keep 8, byte 2 keeps 4
    // (0xFF00 >> 4, cut to 0xF0), and the others keep none.
    int keep = std::clamp(bits - 8 * i, 0, 8);
    masked[i] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  return formatIpv6(masked) + "/" + std::to_string(bits);
}

std::string addressText(std::span<const uint8_t> address) {
  if (address.size() == 4) return formatIpv4(address.data());
  if (isMappedIPv4(address)) return formatIpv4(address.data() + 12);
  if (address.size() != 16) return "";
  Ipv6 v6;
  std::copy(address.begin(), address.end(), v6.begin());
  return formatIpv6(v6);
}

bool usefulIP(std::span<const uint8_t> address) {
  if (isMappedIPv4(address)) address = address.subspan(12);
  if (address.size() == 4) return usefulIpv4(address);
  return address.size() == 16 && usefulIpv6(address);
}

bool isIPv6Text(std::string_view text) { return text.find(':') != std::string_view::npos; }
