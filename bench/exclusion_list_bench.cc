// The exclusion list with 256 domains: decoding and sorting the file against
// a bare JSON parse of the same text, and matching a snooped name against the
// domains against plain equality over the same list.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "split/exclusion_list.h"
#include "watch/learned_addrs.h"

namespace {

constexpr int kDomains = 256;

std::vector<std::string> domains() {
  std::vector<std::string> out;
  for (int i = 0; i < kDomains; ++i) out.push_back("site" + std::to_string(i) + ".example.com");
  return out;
}

std::string listJson() {
  std::string json = R"({"apps":[{"name":"firefox"},{"path":"/usr/bin/steam"}],"domains":[)";
  std::vector<std::string> all = domains();
  for (size_t i = 0; i < all.size(); ++i) json += (i ? ",\"" : "\"") + all[i] + "\"";
  return json + "]}";
}

void BM_ListDecode_256(benchmark::State& state) {
  std::string json = listJson();
  auto probe = decodeSplit(json);
  if (!probe || sortSplit(*probe, 1000).domains.size() != kDomains)
    state.SkipWithError("list not decoded");
  for (auto _ : state) {
    auto file = decodeSplit(json);
    splitRules rules = sortSplit(*file, 1000);
    benchmark::DoNotOptimize(rules);
  }
  state.SetItemsProcessed(state.iterations() * kDomains);
}

void BM_ListDecodeBaseline_256(benchmark::State& state) {
  std::string json = listJson();
  for (auto _ : state) {
    // Without exceptions: a parse error gives a discarded value.
    nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * kDomains);
}

// A snooped name on none of the domains walks the whole list: the usual case.
void BM_MatchDomain_Miss256(benchmark::State& state) {
  std::vector<std::string> all = domains();
  std::string name = "www.Unrelated.org.";
  if (matchDomain(name, all) || !matchDomain("cdn.site255.example.com", all))
    state.SkipWithError("matchDomain disagrees");
  for (auto _ : state) benchmark::DoNotOptimize(matchDomain(name, all));
  state.SetItemsProcessed(state.iterations());
}

void BM_MatchDomainBaseline_Miss256(benchmark::State& state) {
  std::vector<std::string> all = domains();
  std::string name = "www.unrelated.org";
  for (auto _ : state) {
    benchmark::DoNotOptimize(name.data());
    bool found = false;
    for (const std::string& domain : all) found |= domain == name;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ListDecode_256);
BENCHMARK(BM_ListDecodeBaseline_256);
BENCHMARK(BM_MatchDomain_Miss256);
BENCHMARK(BM_MatchDomainBaseline_Miss256);
