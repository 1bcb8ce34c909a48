#include "tunnel/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sys/fd.h"
#include "testing/test_support.h"

using namespace std::string_literals;

namespace {

const char* kMinimal =
    "[Interface]\nPrivateKey = k\nAddress = 10.66.0.2/32\n[Peer]\nPublicKey = p\n";

Result<profile> parseText(const std::string& text) {
  TempDir dir;
  return parseConfig(dir.write("p.conf", text));
}

// A FIFO's reader waits in open until a writer comes: the guard lets a
// waiting parse go by being that writer, so a regression fails instead of hanging.
Result<profile> parseGuarded(const std::string& path) {
  auto parse = std::async(std::launch::async, [&] { return parseConfig(path); });
  if (parse.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    Fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)).reset();
    parse.wait();
    return fail("the parse waited for a writer");
  }
  return parse.get();
}

}  // namespace

TEST(Profile, ReadsKeysOfAnySpellingAndKeepsValues) {
  auto p = parseText(
      "# comment\nPrivateKey = lost before any section\n"
      "[INTERFACE]\nPRIVATEKEY = aGVsbG8=\nAddress = 10.66.0.2/32, fd00::2/128\n"
      "DNS = 1.1.1.1,, 9.9.9.9\nDNS=8.8.8.8\nMTU = 1420\nJc = 4\nListenPort = 51820\n"
      "[Peer]\nPublicKey = cHVi=\nEndpoint = vpn.example:51820   # the server\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\nno equals sign here\n");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->address, "10.66.0.2/32");
  EXPECT_EQ(p->dns, (std::vector<std::string>{"1.1.1.1", "9.9.9.9", "8.8.8.8"}));
  EXPECT_EQ(p->mtu, "1420");
  EXPECT_EQ(p->iface.at("privatekey"), "aGVsbG8=");
  EXPECT_EQ(p->iface.at("jc"), "4");
  EXPECT_EQ(p->iface.at("listenport"), "51820");
  EXPECT_FALSE(p->iface.contains("dns") || p->iface.contains("address") || p->iface.contains("mtu"));
  EXPECT_EQ(p->peer.at("endpoint"), "vpn.example:51820");
  EXPECT_EQ(p->peer.at("publickey"), "cHVi=");
}

TEST(Profile, FirstAddressIsTrimmedBeforeItsComma) {
  auto p = parseText(
      "[Interface]\nPrivateKey = k\nAddress = 10.66.0.2/32 , fd00::2/128\n[Peer]\nPublicKey = p\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->address, "10.66.0.2/32");
}

TEST(Profile, FirstIPv6AddressAndTheIPv6Default) {
  struct Case {
    const char* name;
    const char* address;
    const char* allowed;
    const char* want6;
    bool all6;
  } cases[] = {
      {"IPv4 only", "10.66.0.2/32", "0.0.0.0/0", "", false},
      {"IPv6 after IPv4", "10.66.0.2/32, fd00::2/128, fd00::3/128", "0.0.0.0/0, ::/0", "fd00::2/128", true},
      {"IPv6 first", "fd00::2/128 ,10.66.0.2/32", "::/0", "fd00::2/128", true},
      {"IPv6 prefix is not the default", "10.66.0.2/32, fd00::2/128", "0.0.0.0/0,::/1", "fd00::2/128", false},
      {"empty items skipped", "10.66.0.2/32,, ,fd00::9/64", " ::/0 ", "fd00::9/64", true},
  };
  for (const auto& c : cases) {
    auto p = parseText("[Interface]\nPrivateKey = k\nAddress = "s + c.address +
                       "\n[Peer]\nPublicKey = p\nAllowedIPs = " + c.allowed + "\n");
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->address6, c.want6) << c.name;
    EXPECT_EQ(takesAllIPv6(*p), c.all6) << c.name;
  }
}

TEST(Profile, LaterAddressLineReplacesTheIPv6AddressToo) {
  auto p = parseText(
      "[Interface]\nPrivateKey = k\nAddress = 10.66.0.2/32, fd00::2/128\n[Peer]\nPublicKey = p\n"
      "[Interface]\nAddress = 10.9.0.1/24\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->address6, "");
}

TEST(Profile, LaterValuesWinAndPeersMerge) {
  auto p = parseText(std::string(kMinimal) +
                     "Endpoint = a:1\n[Peer]\nEndpoint = b:2\n[Interface]\nAddress = 10.9.0.1/24\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->peer.at("endpoint"), "b:2");
  EXPECT_EQ(p->address, "10.9.0.1/24");
}

TEST(Profile, IncompleteProfiles) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"no address", "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\n"},
      {"empty private key", "[Interface]\nPrivateKey =\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\n"},
      {"no peer key", "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n[Peer]\n"},
      {"header with inner blank", "[ Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\n"},
      {"keys before any section", "PrivateKey = k\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\n"},
      {"comment swallows the value", "[Interface]\nPrivateKey = #k\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\n"},
  };
  for (const auto& c : cases) {
    auto p = parseText(c.text);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message, "профиль неполный") << c.name;
  }
}

TEST(Profile, LineLimitAndMissingFile) {
  std::string longest(65535, 'x');
  EXPECT_TRUE(parseText(std::string(kMinimal) + "# " + longest.substr(2) + "\n"));
  EXPECT_TRUE(parseText(std::string(kMinimal) + longest));  // last line, no line feed
  auto tooLong = parseText(std::string(kMinimal) + longest + "x\n");
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message.find("line too long"), std::string::npos);
  auto missing = parseConfig("/nonexistent/p.conf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open /nonexistent/p.conf: No such file or directory");
}

TEST(Profile, FifoWithoutWriterReadsAsEmpty) {
  TempDir dir;
  std::string fifo = dir.file("p.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto p = parseGuarded(fifo);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "профиль неполный");
}

TEST(Profile, PipeWaitsForItsWriter) {
  TempDir dir;
  std::string fifo = dir.file("p.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader of our own lets the writer open without waiting.
  Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  Fd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  reader.reset();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string text = kMinimal;
    ASSERT_EQ(::write(writer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    writer.reset();
  });
  auto p = parseGuarded(fifo);
  late.join();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->address, "10.66.0.2/32");
}

TEST(Profile, CarriageReturnsAndNulBytesDoNotBreakTheParse) {
  auto p = parseText(
      "[Interface]\r\nPrivateKey = k\r\nAddress = 10.66.0.2/32\r\n[Peer]\r\nPublicKey = p\r\n"
      "Garbage = a\0b\n"s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->iface.at("privatekey"), "k");
}

TEST(Profile, IsFullNeedsTheExactIPv4DefaultRoute) {
  struct Case {
    const char* allowed;
    bool want;
  } cases[] = {
      {"10.0.0.0/8 ,  0.0.0.0/0 , ::/0", true},
      {"0.0.0.0/0", true},
      {"::/0", false},
      {"0.0.0.0/00", false},
      {"0/0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    profile p;
    p.peer["allowedips"] = c.allowed;
    EXPECT_EQ(isFull(p), c.want) << c.allowed;
  }
  EXPECT_FALSE(isFull(profile{}));
}
