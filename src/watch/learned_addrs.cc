#include "watch/learned_addrs.h"

#include <chrono>
#include <tuple>

#include "sys/strings.h"
#include "split/ruleset.h"
#include "split/warn.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kSuppression = 20min;
constexpr size_t kLimit = 8192;

using AddedTable = std::unordered_map<std::string, Clock::time_point>;

// An entry as old as the learned lifetime stands for an element the kernel has
// dropped already. Forgetting it keeps the bound without shutting out new
// addresses for the rest of a long session.
void forgetExpired(AddedTable& added, Clock::time_point now) {
  std::erase_if(added, [&](const auto& entry) { return now - entry.second >= kLearnedLifetime; });
}

// The addresses of one family that go to its set now, remembered in that
// family's table, which holds at most kLimit of them.
std::vector<std::string> admit(AddedTable& added, const std::vector<std::string>& ips,
                               Clock::time_point now) {
  std::vector<std::string> batch;
  bool swept = false;
  for (const std::string& ip : ips) {
    auto known = added.find(ip);
    if (known != added.end() && now - known->second < kSuppression) continue;
    if (added.size() >= kLimit && !swept) {
      forgetExpired(added, now);
      swept = true;
    }
    if (added.size() >= kLimit) break;
    added[ip] = now;
    batch.push_back(ip);
  }
  return batch;
}

}  // namespace

// IPv4 and IPv6 addresses are held apart, each family with its own set and
// its own bound, so that a flood of one family never shuts out the other.
void addAddrs(watcher& w, const std::vector<std::string>& ips) {
  Clock::time_point now = w.sys.clock.now();
  auto [v4, v6] = byFamily(ips);
  bool changed = false;
  for (auto [set, added, family] : {std::tuple{"addrs", &w.added, &v4}, {"addrs6", &w.added6, &v6}}) {
    auto batch = admit(*added, *family, now);
    if (batch.empty()) continue;
    changed = true;
    if (auto done = w.sys.sets.nftAdd(set, batch, learnedTimeout()); !done)
      splitWarn(done.error().message);
  }
  if (changed) w.state.Addrs = static_cast<int>(w.added.size() + w.added6.size());
}

bool matchDomain(std::string_view name, const std::vector<std::string>& domains) {
  std::string lower = lowerAscii(name);
  if (lower.ends_with('.')) lower.pop_back();
  std::string_view n = lower;
  for (const std::string& domain : domains) {
    if (n == domain) return true;
    if (n.size() > domain.size() && n.ends_with(domain) && n[n.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}
