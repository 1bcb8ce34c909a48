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

// What a TinyDns leaves unanswered.
enum class Silent {
  never,
  unknownNames,  // a server that has gone dark for names it does not know
  aaaa,          // a home router that drops every AAAA question
};

// A DNS server on 127.0.0.1 for these tests. It answers the A or AAAA
// question for a name in its table with the table's addresses of that family,
// and any other name with NXDOMAIN, unless it is to stay silent.
class TinyDns {
 public:
  TinyDns(std::map<std::string, Texts> table, Silent silent)
      : table_(std::move(table)), silent_(silent) {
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

  /// The names asked for in AAAA questions, each once.
  std::set<std::string> askedAAAA() {
    std::lock_guard lock(mutex_);
    return askedAAAA_;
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
      if (aaaa) askedAAAA_.insert(name);
    }
    auto found = table_.find(name);
    if (aaaa && silent_ == Silent::aaaa) return true;
    if (found == table_.end() && silent_ == Silent::unknownNames) return true;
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
  Silent silent_;
  Fd socket_, stop_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::set<std::string> asked_;
  std::set<std::string> askedAAAA_;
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
              Silent::never);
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
              Silent::never);
  Texts got = resolveAllWith(Clock::now() + 5s, {"dual.test"}, dns.server());
  EXPECT_EQ(sorted(got), (Texts{"2001:db8::53", "2001:db8::54", "8.8.8.8"}));
}

TEST(Resolve, DeadlineEndsWaitingLookupsAndLeavesNothingBehind) {
  TinyDns dns({{"fast.test", {"203.0.113.7"}}}, Silent::unknownNames);
  size_t fds = entries("/proc/self/fd"), threads = entries("/proc/self/task");
  Texts got = resolveAllWith(Clock::now() + 300ms, {"fast.test", "dark.test"}, dns.server());
  EXPECT_EQ(got, Texts{"203.0.113.7"});
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  EXPECT_EQ(entries("/proc/self/task"), threads);
}

// Nothing is ever answered, so no slot comes free for a ninth name; each of
// the eight is asked for both families at once, so that a round trip
// resolves eight names, not eight halves of names.
TEST(Resolve, EightNamesInFlightEachAskedForBothFamiliesAtOnce) {
  TinyDns dns({}, Silent::unknownNames);
  Texts domains;
  for (int i = 0; i < 20; ++i) domains.push_back(numbered("d", i, ".test"));
  EXPECT_TRUE(resolveAllWith(Clock::now() + 300ms, domains, dns.server()).empty());
  dns.stop();
  EXPECT_EQ(dns.asked().size(), 8u) << "more than 8 names in flight";
  EXPECT_EQ(dns.askedAAAA(), dns.asked()) << "a name's AAAA waits for its A, or for other names";
}

// Over 20 names, more than the slots: every A answer counts as it arrives,
// whatever becomes of the AAAA questions, and the slots stay full.
TEST(Resolve, AAnswersNeverWaitOnAAAA) {
  struct Case {
    const char* fault;
    Silent silent;
    bool wantIPv6;
    size_t wantAAAAAsked;
  };
  const Case cases[] = {
      {.fault = "A answers held back by AAAA questions the server drops",
       .silent = Silent::aaaa, .wantIPv6 = false, .wantAAAAAsked = 8},
      {.fault = "AAAA not asked, or its answers lost", .silent = Silent::never, .wantIPv6 = true,
       .wantAAAAAsked = 40},
  };
  Texts domains, want;
  std::map<std::string, Texts> table;
  for (int i = 0; i < 20; ++i) {
    domains.push_back(numbered("d", i, ".test"));
    std::string v4 = numbered("203.0.113.", i + 1, ""), twin = numbered("198.51.100.", i + 1, "");
    std::string v6 = numbered("2001:db8::", i + 1, ""), twin6 = numbered("2001:db8::1:", i + 1, "");
    table[domains.back()] = {v4, v6};
    table["www." + domains.back()] = {twin, twin6};
    want.insert(want.end(), {v4, twin});
  }
  for (const Case& c : cases) {
    TinyDns dns(table, c.silent);
    Texts got = resolveAllWith(Clock::now() + 1s, domains, dns.server());
    dns.stop();
    Texts gotIPv4, gotIPv6;
    for (const std::string& text : got)
      (text.find(':') == std::string::npos ? gotIPv4 : gotIPv6).push_back(text);
    EXPECT_EQ(sorted(gotIPv4), sorted(want)) << c.fault;
    EXPECT_EQ(gotIPv6.size(), c.wantIPv6 ? want.size() : 0) << c.fault;
    // The silent AAAA questions hold the 8 slots until the deadline, no more.
    EXPECT_EQ(dns.askedAAAA().size(), c.wantAAAAAsked) << c.fault;
  }
}

TEST(Resolve, PassedDeadlineAsksNothing) {
  TinyDns dns({{"fast.test", {"203.0.113.7"}}}, Silent::never);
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
    TinyDns dns(table, Silent::never);
    EXPECT_EQ(resolveAllWith(Clock::now() + 5s, {c.domain}, dns.server()), c.want) << c.fault;
    dns.stop();
    EXPECT_TRUE(dns.asked().contains(c.domain)) << c.fault << ": the resolver was not asked";
  }
}

TEST(Resolve, EmptyListNeedsNoResolver) { EXPECT_TRUE(resolveAll(Clock::now() + 1s, {}).empty()); }

}  // namespace
