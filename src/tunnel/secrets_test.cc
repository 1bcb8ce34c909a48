// The private and pre-shared keys must not outlive their use in memory that
// the helper gives back. While a profile is read and sent to a core, every
// block freed through operator delete is searched for the keys in each form
// they take: Base64 as in the profile, the raw bytes, and hex as the core
// gets them.

#include <malloc.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "sys/fd.h"
#include "testing/test_support.h"
#include "tunnel/keys.h"
#include "tunnel/profile.h"
#include "tunnel/uapi.h"

#if defined(__SANITIZE_ADDRESS__)
#define KORVELIN_OWN_DELETE 0  // the sanitizer owns the allocator
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVELIN_OWN_DELETE 0
#else
#define KORVELIN_OWN_DELETE 1
#endif
#else
#define KORVELIN_OWN_DELETE 1
#endif

namespace {

std::atomic<bool> searching{false};
const std::vector<std::string>* needles = nullptr;
std::atomic<int> leaks{0};

[[maybe_unused]] void inspect(void* block) {
  if (!block || !searching.load(std::memory_order_relaxed)) return;
  const char* begin = static_cast<const char*>(block);
  const char* end = begin + malloc_usable_size(block);
  for (const std::string& needle : *needles)
    if (std::search(begin, end, needle.begin(), needle.end()) != end) ++leaks;
}

}  // namespace

#if KORVELIN_OWN_DELETE
// The blocks come from malloc through the standard operator new; g++ cannot
// see that pairing where it inlines these.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  inspect(block);
  std::free(block);
}
#endif

namespace {

// Two keys whose Base64, bytes and hex cannot occur by chance.
const std::string kPrivate = "YAnHo1eSOhD5Kp+sLFB6I+MPdwQqrIv1JbQuZCJ3AVQ=";
const std::string kPreshared = "zQ2U/+PBDOeMQzE9xxXw1aR7m1/J08KGxwuNUuNvzmk=";

std::string bytesOf(const std::string& base64) {
  auto hex = keyHex(base64);
  std::string raw;
  for (size_t i = 0; i + 1 < hex->size(); i += 2)
    raw += static_cast<char>(std::stoi(hex->substr(i, 2), nullptr, 16));
  return raw;
}

std::vector<std::string> forms() {
  std::vector<std::string> all;
  for (const std::string& key : {kPrivate, kPreshared}) {
    all.push_back(key);
    all.push_back(*keyHex(key));
    all.push_back(bytesOf(key));
  }
  return all;
}

// A core that reads the request into its stack, answers, and wipes what it read.
class QuietCore {
 public:
  explicit QuietCore(const std::string& path) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 1);
    thread_ = std::thread([this] {
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      char request[8192];
      size_t used = 0;
      while (used < sizeof request) {
        ssize_t n = ::read(connection.get(), request + used, sizeof request - used);
        if (n <= 0) break;
        used += static_cast<size_t>(n);
        if (memmem(request, used, "\n\n", 2)) break;
      }
      ::explicit_bzero(request, sizeof request);
      (void)!::write(connection.get(), "errno=0\n\n", 9);
    });
  }
  ~QuietCore() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  Fd listener_;
  std::thread thread_;
};

}  // namespace

TEST(Secrets, NoFreedMemoryHoldsAKey) {
  if (!KORVELIN_OWN_DELETE) GTEST_SKIP() << "the address sanitizer owns operator delete";
  struct Case {
    const char* fault;
    std::string interface;
    std::string peer;
    bool sent;
  };
  const std::string iface = "Address = 10.66.0.2/32\nPrivateKey = " + kPrivate + "\n";
  const std::string peer = "PublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\nPresharedKey = " +
                           kPreshared + "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n";
  const Case cases[] = {
      {.fault = "copies made while reading, converting or sending",
       .interface = iface, .peer = peer, .sent = true},
      {.fault = "a key given twice left behind by the second",
       .interface = "PrivateKey = " + kPreshared + "\n" + iface, .peer = peer, .sent = true},
      {.fault = "the private key's hex kept when the public key is refused",
       .interface = iface, .peer = "PublicKey = bad\nPresharedKey = " + kPreshared + "\n",
       .sent = false},
      {.fault = "keys of an incomplete profile kept", .interface = iface,
       .peer = "PresharedKey = " + kPreshared + "\n", .sent = false},
  };
  TempDir dir;
  std::string socket = dir.file("core.sock");
  std::vector<std::string> keys = forms();
  needles = &keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string path = dir.write("wg.conf", "[Interface]\n" + c.interface + "[Peer]\n" + c.peer);
    std::optional<QuietCore> core;
    if (c.sent) core.emplace(socket);
    leaks = 0;
    searching = true;
    {
      auto parsed = parseConfig(path);
      if (parsed) {
        auto done = configure(*parsed, socket, {.attempts = 1});
        EXPECT_EQ(done.has_value(), c.sent) << (done ? "" : done.error().message);
      }
    }
    searching = false;
    core.reset();
    ::unlink(socket.c_str());
    EXPECT_EQ(leaks.load(), 0);
  }
  needles = nullptr;
}
