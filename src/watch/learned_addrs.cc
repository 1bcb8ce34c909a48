#include "watch/learned_addrs.h"

#include <chrono>

#include "sys/strings.h"
#include "split/warn.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kSuppression = 20min;
// The set's elements expire this long after their last addition.
constexpr auto kElementTimeout = 1h;
constexpr const char* kLifetime = "1h";
constexpr size_t kLimit = 8192;

// An entry as old as the element timeout stands for an element the kernel has
// dropped already. Forgetting it keeps the bound without shutting out new
// addresses for the rest of a long session.
void forgetExpired(watcher& w, Clock::time_point now) {
  std::erase_if(w.added, [&](const auto& entry) { return now - entry.second >= kElementTimeout; });
}

}  // namespace

void addAddrs(watcher& w, const std::vector<std::string>& ips) {
  Clock::time_point now = w.sys.clock.now();
  std::vector<std::string> batch;
  bool swept = false;
  for (const std::string& ip : ips) {
    auto known = w.added.find(ip);
    if (known != w.added.end() && now - known->second < kSuppression) continue;
    if (w.added.size() >= kLimit && !swept) {
      forgetExpired(w, now);
      swept = true;
    }
    if (w.added.size() >= kLimit) break;
    w.added[ip] = now;
    batch.push_back(ip);
  }
  if (batch.empty()) return;
  if (auto done = w.sys.sets.nftAdd("addrs", batch, kLifetime); !done)
    splitWarn(done.error().message);
  w.state.Addrs = static_cast<int>(w.added.size());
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
