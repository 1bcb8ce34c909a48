#include "watch/snoop/query_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

const uint8_t kServerBytes[4] = {198, 51, 100, 53};
const uint8_t kOtherBytes[4] = {203, 0, 113, 53};
const uint8_t kClientBytes[4] = {192, 0, 2, 10};
const NetAddress kServer = mappedIPv4(kServerBytes);
const NetAddress kClient = mappedIPv4(kClientBytes);
const DnsExchange kQuery{
    .server = kServer, .client = kClient, .port = 40000, .id = 0x1234, .interface = 2};

// kQuery with one part changed.
DnsExchange otherThan(void (*change)(DnsExchange&)) {
  DnsExchange e = kQuery;
  change(e);
  return e;
}
const Clock::time_point kStart{1h};

TEST(QueryTable, AnswersCountOnlyForTheirQuery) {
  struct Case {
    const char* fault;
    DnsExchange answer;
    std::string name;
    Clock::duration after;
    bool want;
  };
  const Case cases[] = {
      {.fault = "the answer to the query refused", .answer = kQuery, .name = "a.example",
       .after = 100ms, .want = true},
      {.fault = "wrong transaction ID taken",
       .answer = otherThan([](DnsExchange& e) { e.id = 0x1235; }), .name = "a.example",
       .after = 100ms, .want = false},
      {.fault = "answer to another client port taken",
       .answer = otherThan([](DnsExchange& e) { e.port = 40001; }), .name = "a.example",
       .after = 100ms, .want = false},
      {.fault = "answer from another server taken",
       .answer = otherThan([](DnsExchange& e) { e.server = mappedIPv4(kOtherBytes); }),
       .name = "a.example", .after = 100ms, .want = false},
      {.fault = "answer to another client address taken",
       .answer = otherThan([](DnsExchange& e) { e.client = mappedIPv4(kOtherBytes); }),
       .name = "a.example", .after = 100ms, .want = false},
      {.fault = "answer on another interface taken",
       .answer = otherThan([](DnsExchange& e) { e.interface = 3; }), .name = "a.example",
       .after = 100ms, .want = false},
      {.fault = "answer of the other family with the same address bytes taken",
       .answer = otherThan([](DnsExchange& e) { e.v6 = true; }), .name = "a.example",
       .after = 100ms, .want = false},
      {.fault = "answer for another question taken", .answer = kQuery, .name = "b.example",
       .after = 100ms, .want = false},
      {.fault = "answer just within the lifetime refused", .answer = kQuery, .name = "a.example",
       .after = QueryTable::kLifetime - 1ms, .want = true},
      {.fault = "answer after the lifetime taken", .answer = kQuery, .name = "a.example",
       .after = QueryTable::kLifetime, .want = false},
  };
  for (const Case& c : cases) {
    QueryTable table(7);
    table.sent(kQuery, "a.example", kStart);
    EXPECT_EQ(table.answered(c.answer, c.name, kStart + c.after), c.want) << c.fault;
  }
}

// The exchange alone tells whether an answer is worth parsing at all.
TEST(QueryTable, AwaitsTheExchangeOfAQuery) {
  QueryTable table(7);
  table.sent(kQuery, "a.example", kStart);
  EXPECT_TRUE(table.awaits(kQuery, kStart + 1s));
  EXPECT_FALSE(table.awaits({.server = kServer, .port = 40000, .id = 0x4321}, kStart + 1s));
  EXPECT_FALSE(table.awaits(kQuery, kStart + QueryTable::kLifetime));
}

TEST(QueryTable, AnUnsolicitedAnswerCountsForNothing) {
  QueryTable table(7);
  EXPECT_FALSE(table.awaits(kQuery, kStart));
  EXPECT_FALSE(table.answered(kQuery, "a.example", kStart));
}

TEST(QueryTable, AQueryIsAnsweredOnce) {
  QueryTable table(7);
  table.sent(kQuery, "a.example", kStart);
  EXPECT_TRUE(table.answered(kQuery, "a.example", kStart + 1ms));
  EXPECT_FALSE(table.answered(kQuery, "a.example", kStart + 2ms)) << "a second copy taken";
  EXPECT_EQ(table.pending(kStart + 2ms), 0u);
}

TEST(QueryTable, AForgedAnswerLeavesTheQueryForTheRealOne) {
  QueryTable table(7);
  table.sent(kQuery, "a.example", kStart);
  EXPECT_FALSE(table.answered(kQuery, "forged.example", kStart + 1ms));
  EXPECT_TRUE(table.answered(kQuery, "a.example", kStart + 2ms));
}

TEST(QueryTable, ARepeatedQueryTakesItsTwinsPlace) {
  QueryTable table(7);
  table.sent(kQuery, "a.example", kStart);
  table.sent(kQuery, "a.example", kStart + 4s);
  EXPECT_EQ(table.pending(kStart + 4s), 1u);
  EXPECT_TRUE(table.answered(kQuery, "a.example", kStart + 8s)) << "the resend did not renew it";
}

// However many queries leave, the table holds at most its capacity, and the
// newest ones are always there to be answered.
TEST(QueryTable, StaysWithinItsBoundAndKeepsTheNewest) {
  QueryTable table(7);
  constexpr size_t kSent = 4 * QueryTable::kCapacity;
  auto query = [](size_t i) {
    return DnsExchange{.server = kServer, .port = static_cast<uint16_t>(1024 + i / 65536),
                       .id = static_cast<uint16_t>(i)};
  };
  for (size_t i = 0; i < kSent; ++i) table.sent(query(i), "a.example", kStart + i * 1us);
  Clock::time_point end = kStart + kSent * 1us;
  EXPECT_LE(table.pending(end), QueryTable::kCapacity);
  EXPECT_GE(table.pending(end), QueryTable::kCapacity / 2) << "buckets badly spread";
  EXPECT_TRUE(table.answered(query(kSent - 1), "a.example", end));
  EXPECT_EQ(table.pending(end + QueryTable::kLifetime), 0u) << "old queries never expire";
}

// Queries of IPv6 and IPv4 servers share the table without meeting.
TEST(QueryTable, AddressFamiliesStayApart) {
  NetAddress v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 0x53;
  QueryTable table(7);
  table.sent({.server = v6, .port = 40000, .id = 0x1234}, "a.example", kStart);
  EXPECT_FALSE(table.answered(kQuery, "a.example", kStart + 1ms));
  EXPECT_TRUE(table.answered({.server = v6, .port = 40000, .id = 0x1234}, "a.example",
                             kStart + 1ms));
}

}  // namespace
