/*
 * Checks address handling on raw bytes: the text made from them, the IPv4-mapped form in both
 * directions, and the choice of addresses worth excluding. Two tests run tables of cases through a
 * single function, and the third follows one address from bytes to mapped form, to text and back
 * from mapped text. Network parsing and canonical networks are not exercised here.
 */
#include "sys/address.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Address, TextOfEitherFamily) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;
  };
  const Case cases[] = {
      {{8, 8, 4, 4}, "8.8.4.4"},
      {{0, 10, 100, 255}, "0.10.100.255"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 7}, "203.0.113.7"},
      {{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 2, 3}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(addressText(c.bytes), c.want);
}

TEST(Address, MappedFormRoundTrips) {
  const uint8_t v4[4] = {192, 0, 2, 1};
  Ipv6 mapped = mappedIPv4(v4);
  EXPECT_TRUE(isMappedIPv4(mapped));
  EXPECT_EQ(addressText(mapped), "192.0.2.1");
  // Starts from the mapped spelling, so parseIpv4 has to recognise the prefix and take the last
  // four bytes.
  EXPECT_EQ(parseIpv4("::ffff:192.0.2.1"), (Ipv4{192, 0, 2, 1}));
  // The twelve prefix bytes are intact here, so only the length can refuse it.
  EXPECT_FALSE(isMappedIPv4(std::span(mapped).subspan(0, 15)));
  // Byte 10 is the first 0xFF of the prefix; clearing it leaves an ordinary IPv6 address.
  mapped[10] = 0;
  EXPECT_FALSE(isMappedIPv4(mapped));
}

TEST(Address, UsefulIP) {
  struct Case {
    // Names the mistake that a failure of this case would reveal, not the expected result;
    // "passed" means wrongly judged useful, "refused" wrongly rejected.
    const char* fault;
    std::vector<uint8_t> bytes;
    bool want;
  } cases[] = {
      {.fault = "public address refused", .bytes = {8, 8, 8, 8}, .want = true},
      {.fault = "shared space start passed", .bytes = {100, 64, 0, 0}, .want = false},
      {.fault = "shared space end passed", .bytes = {100, 127, 255, 255}, .want = false},
      {.fault = "below shared space refused", .bytes = {100, 63, 255, 255}, .want = true},
      {.fault = "above shared space refused", .bytes = {100, 128, 0, 0}, .want = true},
      {.fault = "172.16/12 start passed", .bytes = {172, 16, 0, 1}, .want = false},
      {.fault = "172.16/12 end passed", .bytes = {172, 31, 255, 255}, .want = false},
      {.fault = "below 172.16/12 refused", .bytes = {172, 15, 255, 255}, .want = true},
      {.fault = "above 172.16/12 refused", .bytes = {172, 32, 0, 0}, .want = true},
      {.fault = "10/8 passed", .bytes = {10, 0, 0, 5}, .want = false},
      {.fault = "192.168/16 passed", .bytes = {192, 168, 1, 1}, .want = false},
      {.fault = "loopback passed", .bytes = {127, 0, 0, 1}, .want = false},
      {.fault = "link-local passed", .bytes = {169, 254, 1, 1}, .want = false},
      {.fault = "multicast passed", .bytes = {239, 1, 1, 1}, .want = false},
      {.fault = "unspecified passed", .bytes = {0, 0, 0, 0}, .want = false},
      {.fault = "broadcast passed", .bytes = {255, 255, 255, 255}, .want = false},
      {.fault = "rest of 0/8 refused", .bytes = {0, 1, 2, 3}, .want = true},
      {.fault = "rest of 240/4 refused", .bytes = {240, 0, 0, 1}, .want = true},
      {.fault = "mapped public refused",
       .bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 8, 8, 8, 8},
       .want = true},
      {.fault = "mapped private passed",
       .bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 0, 0, 1},
       .want = false},
      {.fault = "global IPv6 refused",
       .bytes = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       .want = true},
      {.fault = "IPv6 unspecified passed", .bytes = std::vector<uint8_t>(16, 0), .want = false},
      {.fault = "IPv6 loopback passed",
       .bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       .want = false},
      {.fault = "::2 refused", .bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, .want = true},
      {.fault = "link-local passed", .bytes = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .want = false},
      {.fault = "end of fe80::/10 passed", .bytes = {0xfe, 0xbf, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .want = false},
      {.fault = "fec0:: refused", .bytes = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .want = true},
      {.fault = "unique-local fc00:: passed", .bytes = {0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .want = false},
      {.fault = "unique-local fd00:: passed", .bytes = {0xfd, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .want = false},
      {.fault = "fbff:: refused", .bytes = {0xfb, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .want = true},
      {.fault = "IPv6 multicast passed", .bytes = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .want = false},
      {.fault = "odd length passed", .bytes = {8, 8, 8}, .want = false},
  };
  // The cases share one source line, so the fault text is what tells a failing one apart.
  for (const Case& c : cases) EXPECT_EQ(usefulIP(c.bytes), c.want) << c.fault;
}

}  // namespace
