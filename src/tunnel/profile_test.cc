#include "tunnel/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "sys/fd.h"
#include "testing/test_support.h"

using namespace std::string_literals;

namespace {

const char* kMinimal =
    "[Interface]\nPrivateKey = k\nAddress = 10.66.0.2/32\n[Peer]\nPublicKey = p\n"
    "AllowedIPs = 0.0.0.0/0\n";

Result<profile> parseText(const std::string& text) {
  TempDir dir;
  return parseConfig(dir.write("p.conf", text));
}

// A FIFO's reader waits in open until a writer comes: the guard lets a
// waiting parse go by being that writer, so a regression fails instead of hanging.
Result<profile> parseGuarded(const std::string& path) {
  // The lambda holds `path` by reference, so the parse has to end before this function returns;
  // both ways out see to that.
  auto parse = std::async(std::launch::async, [&] { return parseConfig(path); });
  if (parse.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    // Opening the write end releases a reader stuck in open, and closing it at once gives that
    // reader end of file. O_NONBLOCK makes this open fail instead of waiting when nobody is
    // reading.
    Fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)).reset();
    parse.wait();
    return fail("the parse waited for a writer");
  }
  return parse.get();
}

}  // namespace

// One profile with many oddities: a key before any section and a line without "=" are dropped,
// section and key names match in any case, the empty DNS item vanishes, and the second DNS line
// adds to the first.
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
  // The line is split at its first "=", so the padding at the end of a key stays in the value.
  EXPECT_EQ(p->iface.at("privatekey"), "aGVsbG8=");
  EXPECT_EQ(p->iface.at("jc"), "4");
  EXPECT_EQ(p->iface.at("listenport"), "51820");
  // These three keys have fields of their own and must not turn up a second time among the other
  // interface keys.
  EXPECT_FALSE(p->iface.contains("dns") || p->iface.contains("address") || p->iface.contains("mtu"));
  EXPECT_EQ(p->peer.at("endpoint"), "vpn.example:51820");
  EXPECT_EQ(p->peer.at("publickey"), "cHVi=");
}

TEST(Profile, FirstAddressIsTrimmedBeforeItsComma) {
  auto p = parseText(
      "[Interface]\nPrivateKey = k\nAddress = 10.66.0.2/32 , fd00::2/128\n[Peer]\nPublicKey = p\n"
      "AllowedIPs = 0.0.0.0/0\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->address, "10.66.0.2/32");
}

// The IPv6 address is the first IPv6 item wherever it stands, so with IPv6 first `address` and
// `address6` hold the same text. The default is matched as the exact item "::/0", after trimming:
// "::/1" does not count.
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

// A repeated key takes its last value, even across sections of the same name: "a:1" from the first
// [Peer] gives way to "b:2" from the second. Only DNS, Address and AllowedIPs add up.
TEST(Profile, OtherKeysKeepTheirLastValueAndPeersMerge) {
  auto p = parseText(std::string(kMinimal) +
                     "Endpoint = a:1\n[Peer]\nEndpoint = b:2\n[Interface]\nMTU = 1400\nJc = 3\n"
                     "[Interface]\nMTU = 1380\nJc = 5\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->peer.at("endpoint"), "b:2");
  EXPECT_EQ(p->mtu, "1380");
  EXPECT_EQ(p->iface.at("jc"), "5");
}

namespace {

// Compares every field, including the joined AllowedIPs text. The one-line form must therefore
// separate its prefixes with ", ", just as the parser joins them.
void expectSameRecord(const profile& got, const profile& want, const std::string& name) {
  EXPECT_EQ(got.address, want.address) << name;
  EXPECT_EQ(got.address6, want.address6) << name;
  EXPECT_EQ(got.dns, want.dns) << name;
  EXPECT_EQ(got.mtu, want.mtu) << name;
  EXPECT_EQ(got.iface, want.iface) << name;
  EXPECT_EQ(got.peer, want.peer) << name;
}

}  // namespace

// Profiles as WireGuard's own tools accept them give the record of the same
// profile written with one line per key and without a byte order mark.
TEST(Profile, ShapesUsersWriteReadAsTheirOneLineForm) {
  const std::string head = "[Interface]\nPrivateKey = k\n";
  const std::string v4 = "Address = 10.66.0.2/32\n";
  const std::string both = "Address = 10.66.0.2/32, fd00:66::2/128\n";
  const std::string peer = "[Peer]\nPublicKey = p\n";
  const std::string all = "AllowedIPs = 0.0.0.0/0, ::/0\n";
  const std::string mark = "\xEF\xBB\xBF";
  // `text` is the shape under test and `oneLine` its plain equivalent; the other fields are what
  // both must yield.
  struct Case {
    std::string name;
    std::string text;
    std::string oneLine;
    std::string address;
    std::string address6;
    bool full;
    bool all6;
  } cases[] = {
      {"IPv6 default on a second AllowedIPs line", head + v4 + peer + "AllowedIPs = 0.0.0.0/0\nAllowedIPs = ::/0\n",
       head + v4 + peer + all, "10.66.0.2/32", "", true, true},
      {"IPv4 default on a second AllowedIPs line", head + v4 + peer + "AllowedIPs = ::/0\nAllowedIPs = 0.0.0.0/0\n",
       head + v4 + peer + "AllowedIPs = ::/0, 0.0.0.0/0\n", "10.66.0.2/32", "", true, true},
      {"AllowedIPs over two [Peer] sections", head + v4 + peer + "AllowedIPs = 0.0.0.0/0\n[Peer]\nAllowedIPs = ::/0\n",
       head + v4 + peer + all, "10.66.0.2/32", "", true, true},
      {"partial prefixes over three lines, one empty",
       head + v4 + peer + "AllowedIPs = 10.1.0.0/16\nAllowedIPs =\nAllowedIPs = 10.2.0.0/16, fd00:1::/64\n",
       head + v4 + peer + "AllowedIPs = 10.1.0.0/16, 10.2.0.0/16, fd00:1::/64\n", "10.66.0.2/32", "", false, false},
      {"IPv6 address on a second Address line", head + v4 + "Address = fd00:66::2/128\n" + peer + all,
       head + both + peer + all, "10.66.0.2/32", "fd00:66::2/128", true, true},
      {"IPv6 address line first", head + "Address = fd00:66::2/128\n" + v4 + peer + all,
       head + "Address = fd00:66::2/128, 10.66.0.2/32\n" + peer + all, "fd00:66::2/128", "fd00:66::2/128", true, true},
      {"the first IPv6 item of all lines wins", head + both + "Address = 10.9.0.1/24, fd00:9::1/64\n" + peer + all,
       head + both + peer + all, "10.66.0.2/32", "fd00:66::2/128", true, true},
      {"Address over two [Interface] sections", head + v4 + peer + all + "[Interface]\nAddress = fd00:66::2/128\n",
       head + both + peer + all, "10.66.0.2/32", "fd00:66::2/128", true, true},
      {"byte order mark before [Interface]", mark + head + both + peer + all, head + both + peer + all,
       "10.66.0.2/32", "fd00:66::2/128", true, true},
      {"byte order mark before a comment line", mark + "# saved by an editor\n" + head + v4 + peer + all,
       head + v4 + peer + all, "10.66.0.2/32", "", true, true},
      {"CRLF with a mark and split lines",
       mark + "[Interface]\r\nPrivateKey = k\r\nAddress = 10.66.0.2/32\r\nAddress = fd00:66::2/128\r\n"
              "[Peer]\r\nPublicKey = p\r\nAllowedIPs = 0.0.0.0/0\r\nAllowedIPs = ::/0\r\n",
       head + both + peer + all, "10.66.0.2/32", "fd00:66::2/128", true, true},
  };
  for (const auto& c : cases) {
    auto got = parseText(c.text);
    auto want = parseText(c.oneLine);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    ASSERT_TRUE(want) << c.name;
    expectSameRecord(*got, *want, c.name);
    // Comparing the two parses alone would miss a mistake made in both, so the expected values are
    // checked as well.
    EXPECT_EQ(got->address, c.address) << c.name;
    EXPECT_EQ(got->address6, c.address6) << c.name;
    EXPECT_EQ(isFull(*got), c.full) << c.name;
    EXPECT_EQ(takesAllIPv6(*got), c.all6) << c.name;
  }
}

// An empty first Address item leaves the address empty, on one line or on two.
TEST(Profile, EmptyFirstAddressIsMissingOnOneLineOrTwo) {
  for (const char* address : {"Address = , 10.66.0.2/32\n", "Address =\nAddress = 10.66.0.2/32\n"}) {
    auto p = parseText("[Interface]\nPrivateKey = k\n"s + address + "[Peer]\nPublicKey = p\n");
    ASSERT_FALSE(p) << address;
    EXPECT_EQ(p.error().message, "профиль неполный") << address;
  }
}

TEST(Profile, IncompleteProfiles) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"no address", "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\n"},
      {"empty private key", "[Interface]\nPrivateKey =\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\n"},
      {"no peer key", "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n[Peer]\n"},
      {"no allowed IPs", "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\n"},
      {"misspelt AllowedIPs", "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\nAllowedIP = 0.0.0.0/0, ::/0\n"},
      {"allowed IPs only empty items", "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\nAllowedIPs = , ,\nAllowedIPs =\n"},
      {"allowed IPs in [Interface]", "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\nAllowedIPs = 0.0.0.0/0\n[Peer]\nPublicKey = p\n"},
      {"header with inner blank", "[ Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\n"},
      {"keys before any section", "PrivateKey = k\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\n"},
      {"comment swallows the value", "[Interface]\nPrivateKey = #k\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\n"},
      {"byte order mark not at the start", "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n\xEF\xBB\xBF[Peer]\nPublicKey = p\n"},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\n"},
  };
  for (const auto& c : cases) {
    auto p = parseText(c.text);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message, "профиль неполный") << c.name;
  }
}

TEST(Profile, LineLimitAndMissingFile) {
  // The longest line accepted, not counting its line feed. Having no "=", it is skipped by the
  // parser and leaves the minimal profile complete.
  std::string longest(65535, 'x');
  // The "# " replaces two characters, so the comment line is again exactly 65535 long.
  EXPECT_TRUE(parseText(std::string(kMinimal) + "# " + longest.substr(2) + "\n"));
  EXPECT_TRUE(parseText(std::string(kMinimal) + longest));  // last line, no line feed
  // One character more, 65536, fails the whole parse, although the line's content would have been
  // ignored.
  auto tooLong = parseText(std::string(kMinimal) + longest + "x\n");
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message.find("line too long"), std::string::npos);
  auto missing = parseConfig("/nonexistent/p.conf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open /nonexistent/p.conf: No such file or directory");
}

// Root opens nothing but a regular file for a profile: a device's open may
// act, a FIFO's would wait for a writer. Neither is opened, a link to them
// included; a link to a regular file is read.
TEST(Profile, OnlyARegularFileIsOpened) {
  TempDir dir;
  std::string fifo = dir.file("fifo.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string good = dir.write("good.conf", kMinimal);
  ASSERT_EQ(::symlink(fifo.c_str(), dir.file("to-fifo.conf").c_str()), 0);
  ASSERT_EQ(::symlink(good.c_str(), dir.file("to-good.conf").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("dir.conf").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // the error, empty when the profile is read
  } cases[] = {
      {"a FIFO without writer would wait", fifo, "Invalid argument"},
      {"a link to a FIFO", dir.file("to-fifo.conf"), "Invalid argument"},
      {"an endless device", "/dev/zero", "Invalid argument"},
      {"an empty device", "/dev/null", "Invalid argument"},
      {"a directory", dir.file("dir.conf"), "Is a directory"},
      {"a link to a regular file is still read", dir.file("to-good.conf"), ""},
  };
  for (const auto& c : cases) {
    auto p = parseGuarded(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(p) << c.name << ": " << p.error().message;
      continue;
    }
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message, "open " + c.path + ": " + c.want) << c.name;
  }
}

TEST(Profile, CarriageReturnsAndNulBytesDoNotBreakTheParse) {
  auto p = parseText(
      "[Interface]\r\nPrivateKey = k\r\nAddress = 10.66.0.2/32\r\n[Peer]\r\nPublicKey = p\r\n"
      "AllowedIPs = 0.0.0.0/0\r\nGarbage = a\0b\n"s);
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
  // Without an allowedips key the lookup yields an empty value, which has no items.
  EXPECT_FALSE(isFull(profile{}));
}
