#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

// The pieces of a DNS message on the wire, for the tools and benchmarks that
// write answers of their own.

namespace dns_wire {

using Bytes = std::vector<uint8_t>;

/// A 16-bit field in network order.
inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

/// A dotted name as length-prefixed labels and the closing zero byte.
inline void putName(Bytes& b, std::string_view dotted) {
  while (!dotted.empty()) {
    auto label = dotted.substr(0, dotted.find('.'));
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    dotted.remove_prefix(std::min(dotted.size(), label.size() + 1));
  }
  b.push_back(0);
}

}  // namespace dns_wire
