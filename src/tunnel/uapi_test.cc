#include "tunnel/uapi.h"

#include <gtest/gtest.h>

#include "testing/fake_core.h"
#include "testing/temp_dir.h"

namespace {

// 32 bytes 0x00..0x1f and its hex form.
const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

profile sample() {
  profile p;
  p.address = "10.66.0.2/32";
  p.iface = {{"privatekey", kKey}, {"h1", "123"}, {"jc", "4"}, {"s1", ""}, {"listenport", "1"}};
  p.peer = {{"publickey", kKey}, {"endpoint", "192.0.2.1:51820"}, {"allowedips", "0.0.0.0/0, ,::/0"}};
  return p;
}

const UapiTiming kQuick{.attempts = 3, .pause = std::chrono::milliseconds(10),
                        .attempt = std::chrono::milliseconds(250),
                        .exchange = std::chrono::milliseconds(300)};

}  // namespace

TEST(Uapi, KeyHex) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {kKey, true},
      {std::string("  ") + kKey + "\t", true},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", false},      // padding missing
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false},     // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==", false}, // 34 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH=8=", false},     // "=" inside
      {"", false},
  };
  for (const auto& c : cases) {
    auto hex = keyHex(c.key);
    EXPECT_EQ(hex.has_value(), c.ok) << c.key;
    if (hex) {
      EXPECT_EQ(*hex, kKeyHex);
    } else {
      EXPECT_EQ(hex.error().message, "неверный ключ");
    }
  }
}

TEST(Uapi, SplitHostPortErrors) {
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

TEST(Uapi, ChooseAddressPrefersIPv4) {
  AddressBytes v6(16, 0);
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
  AddressBytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF, mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 9;
  AddressBytes v4{198, 51, 100, 7};
  EXPECT_EQ(chooseAddress({v6, v4}), "198.51.100.7");
  EXPECT_EQ(chooseAddress({v6, mapped, v4}), "192.0.2.9");
  EXPECT_EQ(chooseAddress({v6}), "2001:db8::1");
}

TEST(Uapi, ResolveEndpointOfLiterals) {
  EXPECT_EQ(*resolveEndpoint("192.0.2.1:51820"), "192.0.2.1:51820");
  EXPECT_EQ(*resolveEndpoint("[2001:0db8:0::1]:443"), "[2001:db8::1]:443");
  EXPECT_EQ(*resolveEndpoint("[::ffff:192.0.2.3]:1"), "192.0.2.3:1");
  EXPECT_EQ(resolveEndpoint("no-such-host.invalid:1").error().message,
            "узел no-such-host.invalid не найден");
  std::string cut("192.0.2.1\0.invalid", 18);
  auto withNul = resolveEndpoint(cut + ":51820");
  ASSERT_FALSE(withNul) << "a name with a NUL byte was looked up as the part before it";
  EXPECT_EQ(withNul.error().message, "узел " + cut + " не найден");
}

TEST(Uapi, RequestInItsFixedOrder) {
  profile p = sample();
  p.peer["persistentkeepalive"] = "25";
  PeerSettings s{kKeyHex, "ab", "cd", "192.0.2.1:51820"};
  EXPECT_EQ(buildRequest(p, s),
            std::string("set=1\nprivate_key=") + kKeyHex +
                "\nreplace_peers=true\nfwmark=51820\njc=4\nh1=123\npublic_key=ab\n"
                "preshared_key=cd\nendpoint=192.0.2.1:51820\nreplace_allowed_ips=true\n"
                "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n\n");
  p.peer.erase("allowedips");
  p.peer.erase("persistentkeepalive");
  p.iface = {};
  s.presharedKey.clear();
  EXPECT_EQ(buildRequest(p, s),
            "set=1\nprivate_key=" + s.privateKey +
                "\nreplace_peers=true\nfwmark=51820\npublic_key=ab\nendpoint=192.0.2.1:51820\n"
                "replace_allowed_ips=true\n\n");
}

TEST(Uapi, ConfigureReportsTheFirstFaultBeforeConnecting) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> peerChanges;
    std::string iface;
    const char* want;
  } cases[] = {
      {"bad private key", {{"publickey", "x"}}, "bad", "неверный ключ"},
      {"bad public key", {{"publickey", "x"}, {"endpoint", "nope"}}, kKey, "неверный ключ"},
      {"endpoint without port", {{"endpoint", "192.0.2.1"}, {"presharedkey", "x"}}, kKey,
       "address 192.0.2.1: missing port in address"},
      {"bad pre-shared key", {{"presharedkey", "x"}}, kKey, "неверный ключ"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    profile p = sample();
    p.iface["privatekey"] = c.iface;
    for (auto& [k, v] : c.peerChanges) p.peer[k] = v;
    auto r = configure(p, dir.file("none.sock"), kQuick);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

TEST(Uapi, CoreAnswers) {
  struct Case {
    const char* name;
    FakeCore::Script script;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"accepts", [](int fd, const std::string&) { FakeCore::say(fd, "errno=0\n\n"); }, nullptr},
      {"accepts without final empty line",
       [](int fd, const std::string&) { FakeCore::say(fd, "errno=0\r\n"); }, nullptr},
      {"rejects with an errno line",
       [](int fd, const std::string&) { FakeCore::say(fd, "errno=-22\n\nerrno=0\n"); },
       "ядро отклонило профиль: errno=-22"},
      {"closes silently", [](int, const std::string&) {}, "ядро отклонило профиль: "},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string socket = dir.file("core.sock");
    FakeCore core(socket, c.script);
    auto r = configure(sample(), socket, kQuick);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.want) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    }
  }
}

TEST(Uapi, CoreSeesTheRequestAndTheKeyOnlyInHex) {
  TempDir dir;
  std::string socket = dir.file("core.sock");
  FakeCore core(socket, [](int fd, const std::string&) { FakeCore::say(fd, "errno=0\n\n"); });
  ASSERT_TRUE(configure(sample(), socket, kQuick));
  EXPECT_TRUE(core.request().starts_with(std::string("set=1\nprivate_key=") + kKeyHex));
  EXPECT_EQ(core.request().find(kKey), std::string::npos);
}

TEST(Uapi, ReadFailures) {
  std::atomic<bool> done = false;
  struct Case {
    const char* name;
    FakeCore::Script script;
    const char* want;
  } cases[] = {
      {"never answers",
       [&](int, const std::string&) {
         while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
       },
       "i/o timeout"},
      {"line over 65535 bytes",
       [](int fd, const std::string&) { FakeCore::say(fd, std::string(65536, 'e') + "\n"); },
       "line too long"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    done = false;
    std::string socket = dir.file("core.sock");
    FakeCore core(socket, c.script);
    auto r = uapi("set=1\n\n", socket, kQuick);
    done = true;
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
  }
}

TEST(Uapi, NoSocketAfterAllAttempts) {
  TempDir dir;
  auto r = uapi("set=1\n\n", dir.file("none.sock"), kQuick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ядро не создало интерфейс: connect " + dir.file("none.sock") +
                                   ": No such file or directory");
}
