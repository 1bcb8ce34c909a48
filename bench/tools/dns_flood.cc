// A flood of DNS answers from UDP port 53, and the readers it is measured
// with: a bare packet socket with the snooper's filter (the baseline), and
// the snooper itself feeding the watcher's answer queue.
//
//   korvelin-dns-flood send FROM TO PORT COUNT RATE [DOMAIN EVERY [IPS]]
//       sends COUNT prebuilt answers from FROM:53 to TO:PORT, RATE per
//       second (0: as fast as it can), with sendmmsg in batches. Answer i
//       is for a<i>.DOMAIN when i is a multiple of EVERY, else for
//       a<i>.other.test; each carries IPS A records (default 1). The
//       addresses of the DOMAIN answers are all different, counted up from
//       198.18.0.0 (the benchmarking range); the others all carry
//       198.19.255.254. Prints "sent N ns T".
//       Answer i carries the transaction ID i (modulo 65536).
//   korvelin-dns-flood ask SERVER PORT COUNT DOMAIN EVERY
//       from this host, from UDP port PORT to SERVER port 53, the queries
//       that the DOMAIN answers of a send with the same COUNT and EVERY
//       answer: only answers to queries that left the host teach the
//       snooper. Waits for no answer.
//   korvelin-dns-flood read IDLE_MS [SOCKET_BUFFER_BYTES]
//       the baseline: a packet socket with the same filter that only
//       receives (with the kernel's default buffer, or the one given). Prints "ready", then, once no packet came for IDLE_MS
//       after the first answer, "received N drops D ns T" (N counts the
//       host's own queries too; T from the first answer to the last).
//   korvelin-dns-flood snoop IDLE_MS DOMAIN...
//       runs the watcher's dnsSnoop into a queue of the watcher's capacity,
//       trusting the servers of /etc/resolv.conf as the watcher does;
//       this thread stands in for the loop: it waits on the queue with the
//       loop's poller, takes one answer per turn and matches its name
//       against DOMAIN.... Prints "ready", then "socket N drops D popped P
//       matched M ns T", where N counts the packets that reached the socket
//       and D those it had no room for; N - D - P answers were dropped at
//       the full queue.

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/dns_wire.h"
#include "watch/snoop/dns_snoop.h"
#include "watch/learned_addrs.h"
#include "watch/loop_sources.h"

namespace {

using dns_wire::Bytes;
using dns_wire::put16;
using dns_wire::putName;

constexpr size_t kBatch = 32;
constexpr size_t kAnswerQueue = 256;  // the watcher's answer queue

long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// A response for `name` with one A record per address, each owned by the
// question name through a compression pointer, as servers write them.
Bytes answer(uint16_t id, const std::string& name, const std::vector<uint32_t>& addresses) {
  Bytes b;
  for (unsigned v : {unsigned{id}, 0x8180u, 1u, static_cast<unsigned>(addresses.size()), 0u, 0u})
    put16(b, static_cast<uint16_t>(v));
  putName(b, name);
  put16(b, 1);
  put16(b, 1);
  for (uint32_t a : addresses) {
    for (uint16_t v : {0xC00C, 1, 1, 0, 60, 4}) put16(b, v);
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(a >> shift));
  }
  return b;
}

std::vector<Bytes> answers(size_t count, const std::string& domain, size_t every, size_t ips) {
  constexpr uint32_t kFirst = 198u << 24 | 18u << 16;   // 198.18.0.0
  constexpr uint32_t kOther = 198u << 24 | 19u << 16 | 0xFFFE;  // 198.19.255.254
  std::vector<Bytes> all;
  all.reserve(count);
  uint32_t next = kFirst;
  for (size_t i = 0; i < count; ++i) {
    bool listed = every > 0 && i % every == 0;
    std::vector<uint32_t> addresses;
    for (size_t k = 0; k < ips; ++k) addresses.push_back(listed ? next++ : kOther);
    std::string name = "a" + std::to_string(i) + "." + (listed ? domain : "other.test");
    all.push_back(answer(static_cast<uint16_t>(i), name, addresses));
  }
  return all;
}

sockaddr_in address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", ip);
    std::exit(2);
  }
  return a;
}

// Sends every answer once, in batches, each batch not before its time on the
// schedule of `rate` answers per second; a late batch is not made up by a
// pause, so the schedule holds on average.
int flood(const char* from, const char* to, int port, size_t count, double rate,
         const std::string& domain, size_t every, size_t ips) {
  std::vector<Bytes> all = answers(count, domain, every, ips);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in source = address(from, 53), target = address(to, port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    std::perror("socket on port 53");
    return 1;
  }
  prctl(PR_SET_TIMERSLACK, 1UL);
  std::vector<iovec> iov(count);
  std::vector<mmsghdr> msgs(count);
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {all[i].data(), all[i].size()};
    msgs[i].msg_hdr = msghdr{&target, sizeof target, &iov[i], 1, nullptr, 0, 0};
  }
  long long t0 = nowNs();
  for (size_t i = 0; i < count;) {
    if (rate > 0) {
      long long due = t0 + static_cast<long long>(static_cast<double>(i) * 1e9 / rate);
      timespec at{static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
      if (nowNs() < due) clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    unsigned n = static_cast<unsigned>(std::min(kBatch, count - i));
    int sent = sendmmsg(fd, &msgs[i], n, 0);
    if (sent < 0) {
      if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
      std::perror("sendmmsg");
      return 1;
    }
    i += static_cast<size_t>(sent);
  }
  std::printf("sent %zu ns %lld\n", count, nowNs() - t0);
  close(fd);
  return 0;
}

// The queries of the host for the listed answers of a flood, with their IDs.
int ask(const char* server, int port, size_t count, const std::string& domain, size_t every) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {}};
  sockaddr_in target = address(server, 53);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    std::perror("socket for the queries");
    return 1;
  }
  for (size_t i = 0; every > 0 && i < count; i += every) {
    Bytes q;
    for (unsigned v : {static_cast<unsigned>(i & 0xFFFF), 0x0100u, 1u, 0u, 0u, 0u})
      put16(q, static_cast<uint16_t>(v));
    putName(q, "a" + std::to_string(i) + "." + domain);
    put16(q, 1);
    put16(q, 1);
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
  }
  close(fd);
  return 0;
}

// The snooper's socket, made the same way: packets of every protocol and
// interface, in and out, through the snooper's own filter.
int snoopSocket() {
  int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<sock_filter> code(snoopFilter().begin(), snoopFilter().end());
  sock_fprog program{.len = static_cast<unsigned short>(code.size()), .filter = code.data()};
  sockaddr_ll every{.sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_ALL)};
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&every), sizeof every) != 0) {
    std::perror("packet socket");
    std::exit(1);
  }
  return fd;
}

// Packets that reached the socket (queued or not) and those it had no room
// for; reading the counters resets them.
tpacket_stats socketCounters(int fd) {
  tpacket_stats stats{};
  socklen_t length = sizeof stats;
  getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length);
  return stats;
}

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

int receiveOnly(int idleMs, int bufferBytes) {
  int fd = snoopSocket();
  if (bufferBytes > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);
  std::vector<uint8_t> buffer(65536);
  ready();
  long long first = 0, last = 0;
  size_t received = 0, answers = 0;
  for (;;) {
    sockaddr_ll from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &length);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ++received;
    // The host's own queries go out before the flood starts: the run and its
    // idle time count from the first answer that arrives.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    last = nowNs();
    if (answers++ == 0) {
      first = last;
      timeval idle{idleMs / 1000, idleMs % 1000 * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    }
  }
  tpacket_stats stats = socketCounters(fd);
  std::printf("received %zu drops %u ns %lld\n", received, stats.tp_drops, last - first);
  return 0;
}

// The snooper opens its socket in its own thread; it is this process's only
// packet socket.
int findPacketSocket() {
  for (;;) {
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
      int fd = std::atoi(entry->d_name);
      int domain = 0;
      socklen_t length = sizeof domain;
      if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_PACKET) {
        closedir(dir);
        return fd;
      }
    }
    if (dir) closedir(dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

template <class T>
T must(Result<T> made) {
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message.c_str());
    std::exit(1);
  }
  return std::move(*made);
}

void must(Result<> done) {
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    std::exit(1);
  }
}

int snoop(int idleMs, std::vector<std::string> domains) {
  auto queue = must(BoundedQueue<dnsAnswer>::create(kAnswerQueue));
  std::thread([&queue] {
    Error failed = dnsSnoop(*queue, {"/etc/resolv.conf"});
    std::fprintf(stderr, "dnsSnoop: %s\n", failed.message.c_str());
    std::exit(1);
  }).detach();
  int fd = findPacketSocket();
  // The loop also waits on its timers; one of them here ends the run once
  // the flood has stopped.
  Poller poller = must(Poller::create());
  Ticker tick = must(Ticker::create());
  must(poller.add(queue->fd(), 0));
  must(poller.add(tick.fd(), 1));
  must(tick.start(std::chrono::milliseconds(idleMs)));
  ready();
  size_t popped = 0, matched = 0, atTick = 0;
  long long first = 0, last = 0;
  for (;;) {
    auto readyTags = must(poller.wait());
    if (readyTags.empty()) continue;
    if (readyTags[0] == 1 && tick.take()) {
      if (popped > 0 && popped == atTick) break;
      atTick = popped;
      continue;
    }
    if (auto found = queue->tryPop()) {
      last = nowNs();
      if (popped++ == 0) first = last;
      if (matchDomain(found->name, domains)) ++matched;
    }
  }
  tpacket_stats stats = socketCounters(fd);
  std::printf("socket %u drops %u popped %zu matched %zu ns %lld\n", stats.tp_packets, stats.tp_drops,
              popped, matched, last - first);
  std::fflush(stdout);
  std::_Exit(0);  // the snooper sits in a blocking receive
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s send FROM TO PORT COUNT RATE [DOMAIN EVERY [IPS]]\n"
               "       %s ask SERVER PORT COUNT DOMAIN EVERY\n"
               "       %s read IDLE_MS [SOCKET_BUFFER_BYTES]\n"
               "       %s snoop IDLE_MS DOMAIN...\n",
               self, self, self, self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "send" && argc >= 7 && argc <= 10) {
    std::string domain = argc > 7 ? argv[7] : "";
    size_t every = argc > 8 ? std::strtoull(argv[8], nullptr, 10) : 0;
    size_t ips = argc > 9 ? std::strtoull(argv[9], nullptr, 10) : 1;
    return flood(argv[2], argv[3], std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10),
                std::strtod(argv[6], nullptr), domain, every, ips < 1 ? 1 : ips);
  }
  if (mode == "ask" && argc == 7)
    return ask(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), argv[5],
               std::strtoull(argv[6], nullptr, 10));
  if (mode == "read" && (argc == 3 || argc == 4))
    return receiveOnly(std::atoi(argv[2]), argc == 4 ? std::atoi(argv[3]) : 0);
  if (mode == "snoop" && argc >= 4) return snoop(std::atoi(argv[2]), {argv + 3, argv + argc});
  return usage(argv[0]);
}
