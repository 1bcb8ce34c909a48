/*
 * Covers the endpoint code in three steps: splitting host from port with exact error texts,
 * picking one address from a made-up answer, and the full resolution. The last uses numeric hosts
 * and a reserved name, so no outcome depends on a real DNS record.
 */
#include "tunnel/endpoint.h"

#include <gtest/gtest.h>

TEST(Endpoint, SplitHostPortErrors) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"vpn.example:51820", "vpn.example", "51820", nullptr},
      {"[2001:db8::1]:51820", "2001:db8::1", "51820", nullptr},
      {":51820", "", "51820", nullptr},
      {"host:", "host", "", nullptr},
      {"vpn.example", nullptr, nullptr, "address vpn.example: missing port in address"},
      {"", nullptr, nullptr, "missing port in address"},
      {"2001:db8::1:51820", nullptr, nullptr, "address 2001:db8::1:51820: too many colons in address"},
      {"[2001:db8::1:51820", nullptr, nullptr, "address [2001:db8::1:51820: missing ']' in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:1", nullptr, nullptr, "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", nullptr, nullptr, "address [::1]:1:2: too many colons in address"},
      {"a[b:1", nullptr, nullptr, "address a[b:1: unexpected '[' in address"},
      {"a]b:1", nullptr, nullptr, "address a]b:1: unexpected ']' in address"},
  };
  // A null error marks a row that must split. The ASSERT lines leave the test before the wrong
  // side of the result is read.
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.error) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(Endpoint, ChooseAddressPrefersIPv4) {
  AddressBytes v6(16, 0);
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
  AddressBytes mapped(16, 0);
  // A mapped address is ten zero bytes, two 0xFF bytes and then the four IPv4 bytes, here
  // 192.0.2.9.
  mapped[10] = mapped[11] = 0xFF, mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 9;
  AddressBytes v4{198, 51, 100, 7};
  EXPECT_EQ(chooseAddress({v6, v4}), "198.51.100.7");
  // Mapped and plain IPv4 rank equally, so the earlier of the two wins.
  EXPECT_EQ(chooseAddress({v6, mapped, v4}), "192.0.2.9");
  EXPECT_EQ(chooseAddress({v6}), "2001:db8::1");
}

TEST(Endpoint, ResolveEndpointOfLiterals) {
  EXPECT_EQ(*resolveEndpoint("192.0.2.1:51820"), "192.0.2.1:51820");
  EXPECT_EQ(*resolveEndpoint("[2001:0db8:0::1]:443"), "[2001:db8::1]:443");
  EXPECT_EQ(*resolveEndpoint("[::ffff:192.0.2.3]:1"), "192.0.2.3:1");
  EXPECT_EQ(resolveEndpoint("no-such-host.invalid:1").error().message,
            "узел no-such-host.invalid не найден");
  // The length is explicit because a plain C string would end at the NUL: 9 characters, the NUL
  // and 8 more make 18. Cut at the NUL, the host would be a valid address and resolve.
  std::string cut("192.0.2.1\0.invalid", 18);
  auto withNul = resolveEndpoint(cut + ":51820");
  ASSERT_FALSE(withNul) << "a name with a NUL byte was looked up as the part before it";
  EXPECT_EQ(withNul.error().message, "узел " + cut + " не найден");
}
