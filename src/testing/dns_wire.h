#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

// The pieces of a DNS message on the wire, for the tools, benchmarks and
// tests that write messages of their own.

namespace dns_wire {

using Bytes = std::vector<uint8_t>;

/// A 16-bit field in network order.
inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

/// A dotted name as length-prefixed labels, without the closing zero byte.
inline void putLabels(Bytes& b, std::string_view dotted) {
  while (!dotted.empty()) {
    auto label = dotted.substr(0, dotted.find('.'));
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    dotted.remove_prefix(std::min(dotted.size(), label.size() + 1));
  }
}

/// A dotted name as length-prefixed labels and the closing zero byte.
inline void putName(Bytes& b, std::string_view dotted) {
  putLabels(b, dotted);
  b.push_back(0);
}

// Builds DNS messages field by field; the answer count follows the records
// added unless set outright.
class Dns {
 public:
  explicit Dns(uint16_t flags = 0x8180) { u16(0x1234).u16(flags).u16(1).u16(0).u16(0).u16(0); }

  Dns& u8(uint8_t v) { return raw({v}); }
  Dns& u16(uint16_t v) { return raw({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
  Dns& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  /// The labels of a dotted name, without the closing zero byte.
  Dns& labels(std::string_view dotted) {
    putLabels(bytes_, dotted);
    return *this;
  }
  Dns& name(std::string_view dotted) { return labels(dotted).u8(0); }
  Dns& pointer(size_t to) { return u16(static_cast<uint16_t>(0xC000 | to)); }
  Dns& question(std::string_view dotted) { return name(dotted).u16(1).u16(1); }
  /// A record whose owner is a pointer, by default to the question name.
  Dns& record(uint16_t type, uint16_t cls, const Bytes& data, size_t owner = 12) {
    pointer(owner).u16(type).u16(cls).u16(0).u16(300).u16(static_cast<uint16_t>(data.size()));
    raw(data);
    return counts(questions(), static_cast<uint16_t>(answers() + 1));
  }
  Dns& a(const Bytes& ip, size_t owner = 12) { return record(1, 1, ip, owner); }
  Dns& counts(uint16_t questions, uint16_t answers) {
    put(4, questions);
    put(6, answers);
    return *this;
  }
  Dns& id(uint16_t v) {
    put(0, v);
    return *this;
  }
  size_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }

 private:
  uint16_t get(size_t at) const { return static_cast<uint16_t>(bytes_[at] << 8 | bytes_[at + 1]); }
  void put(size_t at, uint16_t v) {
    bytes_[at] = static_cast<uint8_t>(v >> 8);
    bytes_[at + 1] = static_cast<uint8_t>(v);
  }
  uint16_t questions() const { return get(4); }
  uint16_t answers() const { return get(6); }
  Bytes bytes_;
};

/// The Internet checksum of the bytes: the complement of their one's
/// complement sum as big-endian 16-bit words.
inline uint16_t internetChecksum(const Bytes& b) {
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2)
    sum += static_cast<uint32_t>(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

/// A UDP datagram in an IPv4 packet (4-byte addresses) or an IPv6 one (16
/// bytes), with every length and checksum right unless changed afterwards.
struct Udp {
  Bytes from;
  Bytes to;
  uint16_t fromPort = 53;
  uint16_t toPort = 40000;
  Bytes payload;
  uint16_t fragment = 0;  ///< IPv4 flags and fragment offset
};

inline Bytes udpPacket(const Udp& u) {
  bool v6 = u.from.size() == 16;
  auto length = static_cast<uint16_t>(8 + u.payload.size());
  Bytes udp;
  for (uint16_t v : {u.fromPort, u.toPort, length, uint16_t{0}}) put16(udp, v);
  udp.insert(udp.end(), u.payload.begin(), u.payload.end());
  Bytes pseudo = u.from;
  pseudo.insert(pseudo.end(), u.to.begin(), u.to.end());
  for (uint16_t v : {uint16_t{17}, length}) put16(pseudo, v);
  pseudo.insert(pseudo.end(), udp.begin(), udp.end());
  uint16_t sum = internetChecksum(pseudo);
  udp[6] = static_cast<uint8_t>((sum ? sum : 0xFFFF) >> 8);
  udp[7] = static_cast<uint8_t>(sum ? sum : 0xFFFF);
  Bytes p;
  if (v6) {
    for (uint16_t v : {uint16_t{0x6000}, uint16_t{0}, length, uint16_t{17 << 8 | 64}}) put16(p, v);
  } else {
    for (uint16_t v : {uint16_t{0x4500}, static_cast<uint16_t>(20 + length), uint16_t{0x1234},
                       u.fragment, uint16_t{64 << 8 | 17}, uint16_t{0}})
      put16(p, v);
  }
  p.insert(p.end(), u.from.begin(), u.from.end());
  p.insert(p.end(), u.to.begin(), u.to.end());
  if (!v6) {
    uint16_t header = internetChecksum(Bytes(p.begin(), p.begin() + 20));
    p[10] = static_cast<uint8_t>(header >> 8);
    p[11] = static_cast<uint8_t>(header);
  }
  p.insert(p.end(), udp.begin(), udp.end());
  return p;
}

}  // namespace dns_wire
