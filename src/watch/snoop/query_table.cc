#include "watch/snoop/query_table.h"

#include <algorithm>
#include <utility>

namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3;

// FNV-1a, started from a secret basis.
uint64_t mix(uint64_t hash, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * kFnvPrime;
  return hash;
}

// FNV's last bytes reach only some bits of the hash; this spreads them over
// all of them (MurmurHash3's finaliser).
uint64_t spread(uint64_t h) {
  h = (h ^ h >> 33) * 0xff51afd7ed558ccd;
  h = (h ^ h >> 33) * 0xc4ceb9fe1a85ec53;
  return h ^ h >> 33;
}

}  // namespace

QueryTable::QueryTable(uint64_t seed) : seed_(seed), slots_(kCapacity) {}

size_t QueryTable::bucket(const DnsExchange& key) const {
  auto where = static_cast<uint32_t>(key.interface);
  uint8_t ends[9] = {static_cast<uint8_t>(key.port >> 8), static_cast<uint8_t>(key.port),
                     static_cast<uint8_t>(key.id >> 8),   static_cast<uint8_t>(key.id),
                     static_cast<uint8_t>(where >> 24),   static_cast<uint8_t>(where >> 16),
                     static_cast<uint8_t>(where >> 8),    static_cast<uint8_t>(where),
                     static_cast<uint8_t>(key.v6)};
  uint64_t hash = mix(seed_, key.server.data(), key.server.size());
  hash = mix(hash, key.client.data(), key.client.size());
  return spread(mix(hash, ends, sizeof ends)) % kBuckets;
}

uint64_t QueryTable::nameHash(std::string_view name) const {
  return spread(mix(~seed_, reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

bool QueryTable::live(const Slot& slot, Clock::time_point now) const {
  return slot.used && now - slot.at < kLifetime;
}

std::optional<size_t> QueryTable::find(const DnsExchange& key, Clock::time_point now) const {
  size_t first = bucket(key) * kWays;
  for (size_t i = first; i < first + kWays; ++i)
    if (live(slots_[i], now) && slots_[i].key == key) return i;
  return std::nullopt;
}

void QueryTable::sent(const DnsExchange& query, std::string_view name, Clock::time_point now) {
  auto found = find(query, now);
  auto first = slots_.begin() + static_cast<std::ptrdiff_t>(bucket(query) * kWays);
  // The twin if there is one, else a free or expired slot, else the oldest query.
  auto slot = found ? slots_.begin() + static_cast<std::ptrdiff_t>(*found)
                    : std::min_element(first, first + kWays, [&](const Slot& a, const Slot& b) {
                        return std::pair(live(a, now), a.at) < std::pair(live(b, now), b.at);
                      });
  *slot = Slot{.key = query, .name = nameHash(name), .at = now, .used = true};
}

bool QueryTable::awaits(const DnsExchange& answer, Clock::time_point now) const {
  return find(answer, now).has_value();
}

bool QueryTable::answered(const DnsExchange& answer, std::string_view name,
                          Clock::time_point now) {
  auto found = find(answer, now);
  if (!found || slots_[*found].name != nameHash(name)) return false;
  slots_[*found].used = false;
  return true;
}

size_t QueryTable::pending(Clock::time_point now) const {
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return live(s, now); }));
}
