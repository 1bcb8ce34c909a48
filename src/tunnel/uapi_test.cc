#include "tunnel/uapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <thread>

#include "testing/fakes.h"
#include "testing/test_support.h"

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

namespace {

// A core's socket whose listen queue is full: backlog 0 and one connection
// already waiting in it, so the next connect finds no room (EAGAIN).
struct FullQueue {
  Fd listener;
  Fd waiting;

  explicit FullQueue(const std::string& path)
      : listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    EXPECT_EQ(::bind(listener.get(), a, sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 0), 0);
    EXPECT_EQ(::connect(waiting.get(), a, sizeof addr), 0);
  }
};

}  // namespace

TEST(Uapi, FullListenQueueIsAFailedAttempt) {
  TempDir dir;
  std::string socket = dir.file("core.sock");
  FullQueue core(socket);
  auto r = uapi("set=1\n\n", socket, kQuick);
  ASSERT_FALSE(r) << "a connect refused for want of room was taken as connected";
  EXPECT_EQ(r.error().message,
            "ядро не создало интерфейс: connect " + socket + ": Resource temporarily unavailable");
}

TEST(Uapi, FullListenQueueRetriedUntilThereIsRoom) {
  TempDir dir;
  std::string socket = dir.file("core.sock");
  FullQueue core(socket);
  // The core takes the waiting connection after a few refused attempts, then
  // serves the next one.
  // Bounded accepts: a client that took the full queue for a connection
  // never comes, and the test fails instead of hanging.
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(core.listener.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::thread serve([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    Fd first(::accept4(core.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    Fd next(::accept4(core.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string request;
    char c;
    while (!request.ends_with("\n\n") && ::read(next.get(), &c, 1) == 1) request += c;
    FakeCore::say(next.get(), "errno=0\n\n");
  });
  UapiTiming timing = kQuick;
  timing.attempts = 50;
  auto r = uapi("set=1\n\n", socket, timing);
  serve.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "errno=0\n");
}

// The pause is far longer than the test: an answer within it means the
// attempt followed the socket's arrival, not the end of the pause.
TEST(Uapi, ConnectsWhenTheSocketAppears) {
  struct Case {
    const char* name;
    bool dirLater;  // the core makes the socket's directory too
  } cases[] = {
      {"socket made in an existing directory", false},
      {"directory and socket made", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string home = dir.file("run");
    if (!c.dirLater) ::mkdir(home.c_str(), 0700);
    std::string socket = home + "/core.sock";
    std::optional<FakeCore> core;
    std::thread start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (c.dirLater) ::mkdir(home.c_str(), 0700);
      core.emplace(socket, [](int fd, const std::string&) { FakeCore::say(fd, "errno=0\n\n"); });
    });
    // Attempts for the directory's arrival, the socket's, one refused
    // between the core's bind and listen, and the one that connects.
    UapiTiming timing{.attempts = 5, .pause = std::chrono::seconds(30)};
    auto began = std::chrono::steady_clock::now();
    auto r = uapi("set=1\n\n", socket, timing);
    auto took = std::chrono::steady_clock::now() - began;
    start.join();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_LT(took, timing.pause / 2) << c.name;
  }
}

// A core that listens a while after its bind is met soon after it listens:
// the attempts after a refusal come closer together than the pause, and do
// not fall back to the pause after the second refusal.
TEST(Uapi, RetriesSoonWhileTheCoreIsNotYetListening) {
  TempDir dir;
  std::string socket = dir.file("core.sock");
  std::optional<FakeCore> core;
  std::thread start([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    core.emplace(socket, [](int fd, const std::string&) { FakeCore::say(fd, "errno=0\n\n"); },
                 std::chrono::milliseconds(120));
  });
  UapiTiming timing{.attempts = 8, .pause = std::chrono::seconds(2)};
  auto began = std::chrono::steady_clock::now();
  auto r = uapi("set=1\n\n", socket, timing);
  auto took = std::chrono::steady_clock::now() - began;
  start.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(took, timing.pause / 2);
}

// The wait lasts as long as its attempts a pause apart, whatever the quick
// attempts after the socket's arrival took, and ends with a last attempt: a
// core that binds or listens late within that time is still met.
TEST(Uapi, LateCoreKeepsTheWholeWait) {
  using std::chrono::milliseconds;
  struct Case {
    const char* fault;
    milliseconds bindAfter;
    milliseconds listenAfter;  // after the bind
    UapiTiming timing;
  };
  const Case cases[] = {
      {.fault = "the quick attempts after the arrival counted against the budget",
       .bindAfter = milliseconds(50), .listenAfter = milliseconds(1200),
       .timing = {.attempts = 10, .pause = milliseconds(200)}},
      {.fault = "no wait after the last attempt", .bindAfter = milliseconds(2500),
       .listenAfter = milliseconds(0), .timing = {.attempts = 3, .pause = milliseconds(1000)}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string socket = dir.file("core.sock");
    std::optional<FakeCore> core;
    std::thread start([&] {
      std::this_thread::sleep_for(c.bindAfter);
      core.emplace(socket, [](int fd, const std::string&) { FakeCore::say(fd, "errno=0\n\n"); },
                   c.listenAfter);
    });
    auto r = uapi("set=1\n\n", socket, c.timing);
    start.join();
    EXPECT_TRUE(r) << c.fault << ": " << r.error().message;
  }
}
