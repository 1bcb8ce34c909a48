/*
 * Checks the domain matching and the way learned addresses become nft runs, with a fake system
 * whose clock the tests set by hand. An address test builds a World, may seed `added` with past
 * times, calls addAddrs and then reads what it left behind: the recorded nftAdd calls, the times
 * in `added` and the published count. Suppression, expiry and the size limit all depend on the gap
 * between a stored time and the fake clock, so hours pass without waiting.
 */
#include "watch/learned_addrs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "testing/fakes.h"

namespace {

using namespace std::chrono_literals;

struct World {
  FakeSystem sys;
  // `sys` has to stay declared before `w`: members are initialised in declaration order, and `w`
  // is built from it.
  watcher w{.file = "/home/u/list.json", .rules = {.domains = {"example.com"}}, .sys = sys};
};

// Distinct addresses that no case lists itself.
std::string filler(size_t i) {
  // Both numbers stay valid octets, and the results distinct, for i below 65536; 8191 gives
  // 198.18.31.255.
  return "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

}  // namespace

TEST(MatchDomain, ListedDomainsAndTheirSubdomains) {
  struct Case {
    const char* name;
    bool want;
  };
  const std::vector<std::string> domains = {"example.com", "example.org"};
  // "badexample.com" ends in a listed name but has no dot in front of it, and "example.com.."
  // still ends in a dot after one is dropped, so neither may match.
  const Case cases[] = {
      {"example.com", true},       {"Example.COM", true},     {"example.com.", true},
      {"Example.COM.", true},      {"mail.example.com", true}, {"a.b.example.com", true},
      {"example.org", true},       {"badexample.com", false}, {"com", false},
      {"example.com..", false},    {"example.com.evil", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchDomain(c.name, domains), c.want);
  }
  EXPECT_FALSE(matchDomain("example.com", {}));
}

TEST(AddAddrs, OneTimedRunPerBatchWithinSuppressionAndLimit) {
  struct Case {
    // Names the defect that the row would expose; SCOPED_TRACE prints it when the row fails.
    const char* fault;
    size_t fill = 0;  // filler entries already in the table
    Clock::duration fillAge = 1min;
    std::vector<std::pair<std::string, Clock::duration>> known;  // entries and their ages
    std::vector<std::string> list;
    std::vector<std::string> want;  // the one run's elements; empty: no run
    int wantCount = -1;             // -1: the published count untouched
  };
  const std::string a = "192.0.2.1", b = "192.0.2.2", c = "192.0.2.3";
  // The limit rows turn on 8192: with 8191 live entries only the first of three new addresses
  // fits. With 8190 entries two hours old plus two live ones, the old go, and the two live and the
  // new one make 3.
  const Case cases[] = {
      {.fault = "one run per address", .list = {a, b}, .want = {a, b}, .wantCount = 2},
      {.fault = "repeat within a list added twice", .list = {a, b, a}, .want = {a, b},
       .wantCount = 2},
      {.fault = "address added 5 minutes ago added again", .known = {{a, 5min}},
       .list = {a}},
      {.fault = "address added 25 minutes ago held back", .known = {{a, 25min}},
       .list = {a, b}, .want = {a, b}, .wantCount = 2},
      {.fault = "empty list runs nft", .list = {}},
      {.fault = "table grows past its limit", .fill = 8191, .list = {a, b, c}, .want = {a},
       .wantCount = 8192},
      {.fault = "full table takes a refresh", .fill = 8191, .known = {{a, 30min}},
       .list = {a}},
      {.fault = "full table of live elements takes a new address", .fill = 8192,
       .fillAge = 59min, .list = {a}},
      {.fault = "table full of expired elements shuts out new addresses", .fill = 8192,
       .fillAge = 61min, .list = {a, b}, .want = {a, b}, .wantCount = 2},
      {.fault = "live entries swept with the expired", .fill = 8190, .fillAge = 2h,
       .known = {{b, 10min}, {c, 59min}}, .list = {a}, .want = {a}, .wantCount = 3},
      {.fault = "entry exactly an hour old kept", .fill = 8192, .fillAge = 1h, .list = {a},
       .want = {a}, .wantCount = 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.fault);
    World world;
    Clock::time_point now = world.sys.clock;
    for (size_t i = 0; i < tc.fill; ++i) world.w.added[filler(i)] = now - tc.fillAge;
    for (const auto& [ip, age] : tc.known) world.w.added[ip] = now - age;
    // No real count is negative, so a -1 that survives the call shows that nothing was published.
    world.w.state.Addrs = -1;
    addAddrs(world.w, tc.list);
    auto runs = world.sys.callsStarting("nftAdd");
    if (tc.want.empty()) {
      EXPECT_TRUE(runs.empty());
    } else {
      // Comparing the whole list checks at once that there was a single run, its element order and
      // its timeout.
      EXPECT_EQ(runs, std::vector<std::string>{"nftAdd addrs " + joined(tc.want) + " 1h"});
      // A refreshed address must also get a new time, as the one from 25 minutes ago does.
      for (const std::string& ip : tc.want) EXPECT_EQ(world.w.added.at(ip), now);
    }
    EXPECT_EQ(world.w.state.Addrs, tc.wantCount);
    EXPECT_LE(world.w.added.size(), 8192u);
  }
}

TEST(AddAddrs, FailedRunStillCountsAndHoldsBack) {
  World world;
  world.sys.nftResult = fail("nft: Error: No such file or directory");
  testing::internal::CaptureStderr();
  addAddrs(world.w, {"192.0.2.1", "192.0.2.2"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "KORVELIN split: nft: Error: No such file or directory\n");
  EXPECT_EQ(world.w.state.Addrs, 2);
  // One minute short of the 20-minute suppression, so a failed address is not retried yet.
  world.sys.clock += 19min;
  addAddrs(world.w, {"192.0.2.1", "192.0.2.2"});
  EXPECT_EQ(world.sys.callsStarting("nftAdd").size(), 1u);
}

TEST(AddAddrs, LearningGoesOnThroughALongSession) {
  // A hundred new addresses a minute fill the table in under an hour and a
  // half; the set's elements expire after an hour, and learning must go on.
  World world;
  size_t next = 0;
  // 360 batches of 100 make 36000 addresses, over four times the limit, while an hour's worth is
  // only about 6000 and always fits.
  for (int minute = 0; minute < 6 * 60; ++minute) {
    std::vector<std::string> fresh;
    for (int i = 0; i < 100; ++i) fresh.push_back(filler(next++));
    addAddrs(world.w, fresh);
    world.sys.clock += 1min;
  }
  auto runs = world.sys.callsStarting("nftAdd");
  // ASSERT stops the test here, since back() on an empty list would be undefined.
  ASSERT_EQ(runs.size(), 6u * 60u);
  EXPECT_NE(runs.back().find(filler(next - 1)), std::string::npos);
  EXPECT_LE(world.w.state.Addrs, 8192);
}

TEST(AddAddrs, EachFamilyToItsOwnSetWithItsOwnBound) {
  World world;
  Clock::time_point now = world.sys.clock;
  for (size_t i = 0; i < 8192; ++i) world.w.added[filler(i)] = now - 1min;
  addAddrs(world.w, {"192.0.2.1", "2001:db8::1", "2001:db8::2", "2001:db8::1"});
  EXPECT_EQ(world.sys.callsStarting("nftAdd"),
            std::vector<std::string>{"nftAdd addrs6 2001:db8::1,2001:db8::2 1h"});
  // The published count is the sum over both families.
  EXPECT_EQ(world.w.state.Addrs, 8192 + 2);
  world.sys.clock += 5min;
  addAddrs(world.w, {"2001:db8::2"});
  EXPECT_EQ(world.sys.callsStarting("nftAdd").size(), 1u);  // held back like IPv4
}
