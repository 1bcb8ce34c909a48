#include "split/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sys/fd.h"
#include "testing/test_support.h"

namespace {

using Texts = std::vector<std::string>;
using namespace std::chrono_literals;

// A DNS server on 127.0.0.1 for these tests. It answers the A question for a
// name in its table with the table's addresses, and any other name with
// NXDOMAIN, or with nothing at all when it plays a server that has gone dark.
class TinyDns {
 public:
  TinyDns(std::map<std::string, Texts> table, bool silentOnUnknown)
      : table_(std::move(table)), silent_(silentOnUnknown) {
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyDns() { stop(); }

  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  /// Stops serving; every question sent before is counted by then.
  void stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

  /// The names asked for, each once.
  std::set<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) break;
      answerOne(0);
    }
    while (answerOne(MSG_DONTWAIT)) {
    }
  }

  bool answerOne(int flags) {
    uint8_t query[512];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(socket_.get(), query, sizeof query, flags,
                           reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 12) return n >= 0;
    size_t end = 12;
    std::string name;
    while (end < static_cast<size_t>(n) && query[end] != 0) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<char*>(query + end + 1), query[end]);
      end += query[end] + 1;
    }
    bool aaaa = end + 2 < static_cast<size_t>(n) && query[end + 2] == 28;
    end += 5;  // the root label, type and class
    {
      std::lock_guard lock(mutex_);
      asked_.insert(name);
    }
    auto found = table_.find(name);
    if (found == table_.end() && silent_) return true;
    // The records of the family asked for: AAAA for IPv6 texts, A for the rest.
    Texts records;
    if (found != table_.end())
      for (const std::string& text : found->second)
        if ((text.find(':') != std::string::npos) == aaaa) records.push_back(text);
    std::string reply = header(query, found == table_.end() ? 3 : 0, records.size());
    reply.append(reinterpret_cast<char*>(query + 12), end - 12);
    for (const std::string& text : records) reply += record(text);
    ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
             length);
    return true;
  }

  static std::string header(const uint8_t* query, int rcode, size_t answers) {
    char h[12] = {static_cast<char>(query[0]),
                  static_cast<char>(query[1]),
                  '\x81',
                  static_cast<char>(0x80 | rcode),
                  0,
                  1,
                  0,
                  static_cast<char>(answers),
                  0,
                  0,
                  0,
                  0};
    return std::string(h, 12);
  }

  static std::string record(const std::string& text) {
    if (text.find(':') != std::string::npos) {
      char r[28] = {'\xC0', 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16};
      ::inet_pton(AF_INET6, text.c_str(), r + 12);
      return std::string(r, 28);
    }
    char r[16] = {'\xC0', 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    ::inet_pton(AF_INET, text.c_str(), r + 12);
    return std::string(r, 16);
  }

  std::map<std::string, Texts> table_;
  bool silent_;
  Fd socket_, stop_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::set<std::string> asked_;
};

Texts sorted(Texts texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

size_t entries(const char* dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(Resolve, MergesUsefulAddressesOnce) {
  TinyDns dns({{"one.test", {"8.8.8.8", "10.0.0.5", "100.64.1.1"}},
               {"www.one.test", {"8.8.8.8"}},
               {"two.test", {"9.9.9.9", "8.8.8.8", "192.168.1.1"}},
               {"www.two.test", {}}},
              false);
  Texts got =
      resolveAllWith(Clock::now() + 5s, {"one.test", "two.test", "none.test"}, dns.server());
  EXPECT_EQ(sorted(got), (Texts{"8.8.8.8", "9.9.9.9"}));
  dns.stop();
  EXPECT_EQ(dns.asked(), (std::set<std::string>{"one.test", "www.one.test", "two.test",
                                                "www.two.test", "none.test", "www.none.test"}));
}

TEST(Resolve, BothFamiliesWithTheSameFilter) {
  TinyDns dns({{"dual.test", {"8.8.8.8", "2001:db8::53", "fe80::1", "fd00::1", "::1", "ff02::1"}},
               {"www.dual.test", {"2001:db8::53", "2001:db8:0:0::54"}}},
              false);
  Texts got = resolveAllWith(Clock::now() + 5s, {"dual.test"}, dns.server());
  EXPECT_EQ(sorted(got), (Texts{"2001:db8::53", "2001:db8::54", "8.8.8.8"}));
}

TEST(Resolve, DeadlineEndsWaitingLookupsAndLeavesNothingBehind) {
  TinyDns dns({{"fast.test", {"203.0.113.7"}}}, true);
  size_t fds = entries("/proc/self/fd"), threads = entries("/proc/self/task");
  Texts got = resolveAllWith(Clock::now() + 300ms, {"fast.test", "dark.test"}, dns.server());
  EXPECT_EQ(got, Texts{"203.0.113.7"});
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  EXPECT_EQ(entries("/proc/self/task"), threads);
}

TEST(Resolve, NoMoreThanEightLookupsInFlight) {
  TinyDns dns({}, true);
  Texts domains;
  for (int i = 0; i < 20; ++i) domains.push_back(numbered("d", i, ".test"));
  EXPECT_TRUE(resolveAllWith(Clock::now() + 300ms, domains, dns.server()).empty());
  dns.stop();
  // Nothing is ever answered, so no slot comes free for a ninth name.
  EXPECT_EQ(dns.asked().size(), 8u);
}

TEST(Resolve, PassedDeadlineAsksNothing) {
  TinyDns dns({{"fast.test", {"203.0.113.7"}}}, false);
  EXPECT_TRUE(resolveAllWith(Clock::now() - 1s, {"fast.test"}, dns.server()).empty());
  dns.stop();
  EXPECT_TRUE(dns.asked().empty());
}

// An entry of digits and dots that is no address stays a name: the resolver
// is asked for it and has the last word, never the lookup library's reading
// of it as an address.
TEST(Resolve, NumericLookingNamesAreAskedAsNames) {
  struct Case {
    const char* fault;
    std::string domain;
    Texts served;  // the server's answer for the name; empty: it knows no such name
    Texts want;
  };
  const Case cases[] = {
      {.fault = "leading zero read as an address", .domain = "8.8.8.08", .want = {}},
      {.fault = "zero-padded address read as an address", .domain = "8.8.8.010", .want = {}},
      {.fault = "leading zero in the first part read as an address", .domain = "08.8.8.8",
       .want = {}},
      {.fault = "the resolver's answer for the name not taken", .domain = "8.8.8.08",
       .served = {"203.0.113.8"}, .want = {"203.0.113.8"}},
  };
  for (const Case& c : cases) {
    std::map<std::string, Texts> table;
    if (!c.served.empty()) table[c.domain] = c.served;
    TinyDns dns(table, false);
    EXPECT_EQ(resolveAllWith(Clock::now() + 5s, {c.domain}, dns.server()), c.want) << c.fault;
    dns.stop();
    EXPECT_TRUE(dns.asked().contains(c.domain)) << c.fault << ": the resolver was not asked";
  }
}

TEST(Resolve, EmptyListNeedsNoResolver) { EXPECT_TRUE(resolveAll(Clock::now() + 1s, {}).empty()); }

}  // namespace
