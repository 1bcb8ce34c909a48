// DNS answers as the snooper meets them: the UDP payload of an IPv4 packet,
// then the response parser; and the checksum it sums for an answer that
// matches a query. The baseline reads the same bytes once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "testing/dns_wire.h"
#include "watch/snoop/dns_answer.h"
#include "watch/snoop/dns_snoop.h"

namespace {

using dns_wire::Bytes;
using dns_wire::put16;
using dns_wire::putName;

// A record owned by the name at `owner`, a compression pointer.
void putRecord(Bytes& b, uint16_t type, size_t owner, const Bytes& data) {
  put16(b, static_cast<uint16_t>(0xC000 | owner));
  put16(b, type);
  put16(b, 1);
  put16(b, 0);
  put16(b, 300);
  put16(b, static_cast<uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

Bytes header(uint16_t answers) {
  Bytes b;
  for (uint16_t v : {uint16_t{0x1234}, uint16_t{0x8180}, uint16_t{1}, answers, uint16_t{0},
                     uint16_t{0}})
    put16(b, v);
  return b;
}

// www.example.com with two A records: the typical answer.
Bytes twoA() {
  Bytes m = header(2);
  putName(m, "www.example.com");
  put16(m, 1);
  put16(m, 1);
  putRecord(m, 1, 12, {93, 184, 216, 34});
  putRecord(m, 1, 12, {93, 184, 216, 35});
  return m;
}

// www.shop.example -> www.shop.example.cdn.net -> edge7.cdn.net, then two A
// records of the last name, as content networks answer.
Bytes cnameChain() {
  Bytes m = header(4);
  putName(m, "www.shop.example");
  put16(m, 1);
  put16(m, 1);
  Bytes first;
  putName(first, "www.shop.example.cdn.net");
  size_t firstAt = m.size() + 12;
  putRecord(m, 5, 12, first);
  Bytes second;
  putName(second, "edge7.cdn.net");
  size_t secondAt = m.size() + 12;
  putRecord(m, 5, firstAt, second);
  putRecord(m, 1, secondAt, {151, 101, 1, 69});
  putRecord(m, 1, secondAt, {151, 101, 65, 69});
  return m;
}

// The IPv4 and UDP headers around a payload sent from port 53, with its
// UDP checksum.
Bytes packet(const Bytes& payload) {
  return dns_wire::udpPacket(
      {.from = {8, 8, 8, 8}, .to = {10, 0, 0, 2}, .fromPort = 53, .toPort = 40000, .payload = payload});
}

void parse(benchmark::State& state, const Bytes& p) {
  auto probe = udpPayload(p, 53);
  if (!probe || !parseDNSResponse(*probe) || parseDNSResponse(*probe)->ips.size() != 2)
    state.SkipWithError("answer not understood");
  for (auto _ : state) {
    auto payload = udpPayload(p, 53);
    auto answer = parseDNSResponse(*payload);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.size()));
}

// The UDP checksum of an answer that was not checked on its way in, summed
// as the snooper sums it once the answer matches a query.
void checksum(benchmark::State& state, const Bytes& p) {
  auto probe = parseUDP(p);
  if (!probe || !checksumBelieved(*probe, 0)) state.SkipWithError("checksum not right");
  for (auto _ : state) {
    auto datagram = parseUDP(p);
    bool right = checksumBelieved(*datagram, 0);
    benchmark::DoNotOptimize(right);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.size()));
}

// What the same packet costs just to be copied out and summed once.
void copySum(benchmark::State& state, const Bytes& p) {
  uint8_t copy[512];
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.data());
    std::memcpy(copy, p.data(), p.size());
    benchmark::ClobberMemory();
    uint32_t sum = 0;
    for (size_t i = 0; i < p.size(); ++i) sum += copy[i];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.size()));
}

void BM_DnsParse_TwoA(benchmark::State& state) { parse(state, packet(twoA())); }
void BM_DnsParse_CnameChain(benchmark::State& state) { parse(state, packet(cnameChain())); }
void BM_DnsChecksum_TwoA(benchmark::State& state) { checksum(state, packet(twoA())); }
void BM_DnsBaseline_TwoA(benchmark::State& state) { copySum(state, packet(twoA())); }
void BM_DnsBaseline_CnameChain(benchmark::State& state) { copySum(state, packet(cnameChain())); }

}  // namespace

BENCHMARK(BM_DnsParse_TwoA);
BENCHMARK(BM_DnsBaseline_TwoA);
BENCHMARK(BM_DnsChecksum_TwoA);
BENCHMARK(BM_DnsParse_CnameChain);
BENCHMARK(BM_DnsBaseline_CnameChain);
