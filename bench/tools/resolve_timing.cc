// resolveAll timed against the server of /etc/resolv.conf, and the baseline
// of the same lookups done one at a time by a bare client.
//
//   korvelin-resolve-timing all COUNT SUFFIX LIMIT_MS
//       one resolveAll of d0.SUFFIX ... d<COUNT-1>.SUFFIX (and their "www."
//       twins) with a deadline LIMIT_MS from the call. Prints "ns T found F
//       late L threads B A fds B A": the call's time, the addresses found,
//       how far past the deadline it returned (negative: before), and this
//       process's threads and descriptors before and after the call.
//   korvelin-resolve-timing rounds COUNT SUFFIX LIMIT_MS
//       the same domains in calls of 4 domains each, one after another: each
//       call is one round of 8 lookups in flight. Prints "ns T found F".
//   korvelin-resolve-timing plain SERVER COUNT SUFFIX
//       the same 2 x COUNT names, each sent as one A query to SERVER:53 and
//       its answer awaited before the next is sent. Prints "ns T answered A".
//   korvelin-resolve-timing serve ADDRESS DELAY_MS
//       a DNS server on ADDRESS:53 that answers every A query for d<i>.* or
//       www.d<i>.* with 198.18.<1 + i / 256>.<i % 256> and every other
//       query with no record, DELAY_MS after it came in, however many wait: a server at a distance, which this
//       kernel (without netem) cannot make otherwise. Runs until killed.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <string>
#include <vector>

#include "split/resolve.h"

namespace {

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::vector<std::string> domains(size_t count, const std::string& suffix) {
  std::vector<std::string> all;
  for (size_t i = 0; i < count; ++i) all.push_back("d" + std::to_string(i) + "." + suffix);
  return all;
}

// Entries of a /proc/self directory, less the descriptor that reads it.
int entries(const char* path, bool descriptors) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return descriptors ? n - 1 : n;
}

int all(size_t count, const std::string& suffix, int limitMs) {
  auto names = domains(count, suffix);
  int threads = entries("/proc/self/task", false), fds = entries("/proc/self/fd", true);
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + std::chrono::milliseconds(limitMs);
  auto found = resolveAll(deadline, names);
  Clock::time_point end = Clock::now();
  std::printf("ns %lld found %zu late %lld threads %d %d fds %d %d\n",
              static_cast<long long>(std::chrono::nanoseconds(end - start).count()), found.size(),
              static_cast<long long>(std::chrono::nanoseconds(end - deadline).count()), threads,
              entries("/proc/self/task", false), fds, entries("/proc/self/fd", true));
  return 0;
}

int rounds(size_t count, const std::string& suffix, int limitMs) {
  auto names = domains(count, suffix);
  size_t found = 0;
  long long start = nowNs();
  for (size_t i = 0; i < names.size(); i += 4) {
    std::vector<std::string> four(names.begin() + static_cast<long>(i),
                                  names.begin() + static_cast<long>(std::min(i + 4, names.size())));
    found += resolveAll(Clock::now() + std::chrono::milliseconds(limitMs), four).size();
  }
  std::printf("ns %lld found %zu\n", nowNs() - start, found);
  return 0;
}

std::string query(uint16_t id, const std::string& name) {
  std::string q{static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  return q + std::string("\0\0\1\0\1", 5);
}

int plain(const char* server, size_t count, const std::string& suffix) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, server, &to.sin_addr);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  size_t answered = 0;
  uint16_t id = 0;
  unsigned char reply[512];
  long long start = nowNs();
  for (const std::string& domain : domains(count, suffix)) {
    for (const std::string& name : {domain, "www." + domain}) {
      std::string q = query(++id, name);
      send(fd, q.data(), q.size(), 0);
      // An answer to an earlier, timed-out query is not this one's.
      ssize_t n;
      do n = recv(fd, reply, sizeof reply, 0);
      while (n >= 2 && (reply[0] << 8 | reply[1]) != id);
      if (n >= 12 && (reply[7] | reply[6] << 8) > 0) ++answered;
    }
  }
  std::printf("ns %lld answered %zu\n", nowNs() - start, answered);
  close(fd);
  return 0;
}

// The index i of a question for d<i>.* or www.d<i>.*, or -1.
long questionIndex(const unsigned char* m, size_t n) {
  size_t at = 12;
  if (at < n && m[at] == 3 && n > at + 4 && std::string(reinterpret_cast<const char*>(m + at + 1), 3) == "www")
    at += 4;
  if (at + 2 >= n || m[at + 1] != 'd') return -1;
  return std::strtol(std::string(reinterpret_cast<const char*>(m + at + 2), m[at] - 1).c_str(), nullptr, 10);
}

// The query turned into its answer: the question echoed, and for an A
// question one A record pointing back at it; any other question (AAAA) is
// answered with no record of its type, as a server of an IPv4-only name.
std::string reply(const unsigned char* m, size_t n, long index) {
  size_t end = 12;  // past the question; what follows it (an EDNS record) is left out
  while (end < n && m[end] != 0) end += m[end] + 1u;
  bool a = end + 2 < n && m[end + 1] == 0 && m[end + 2] == 1;
  std::string r(reinterpret_cast<const char*>(m), std::min(n, end + 5));
  r[8] = r[9] = r[10] = r[11] = 0;
  r[2] = static_cast<char>(0x81);
  r[3] = static_cast<char>(0x80);
  r[7] = index < 0 || !a ? 0 : 1;
  if (index < 0 || !a) return r;
  r += std::string("\xC0\x0C\0\1\0\1\0\0\0\x3C\0\4\xC6\x12", 14);
  r += static_cast<char>(1 + index / 256);
  r += static_cast<char>(index % 256);
  return r;
}

int serve(const char* address, int delayMs) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  inet_pton(AF_INET, address, &at.sin_addr);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("bind");
    return 1;
  }
  struct Due {
    long long at;
    sockaddr_in to;
    std::string answer;
  };
  std::deque<Due> due;  // one delay for all: the earliest is always in front
  unsigned char m[512];
  for (;;) {
    int wait = -1;
    if (!due.empty()) wait = static_cast<int>(std::max(0LL, (due.front().at - nowNs() + 999999) / 1000000));
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait) > 0) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = recvfrom(fd, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n >= 17)
        due.push_back({nowNs() + delayMs * 1000000LL, from, reply(m, static_cast<size_t>(n), questionIndex(m, static_cast<size_t>(n)))});
    }
    while (!due.empty() && due.front().at <= nowNs()) {
      sendto(fd, due.front().answer.data(), due.front().answer.size(), 0,
             reinterpret_cast<sockaddr*>(&due.front().to), sizeof due.front().to);
      due.pop_front();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "all" && argc == 5) return all(std::strtoul(argv[2], nullptr, 10), argv[3], std::atoi(argv[4]));
  if (mode == "rounds" && argc == 5)
    return rounds(std::strtoul(argv[2], nullptr, 10), argv[3], std::atoi(argv[4]));
  if (mode == "plain" && argc == 5) return plain(argv[2], std::strtoul(argv[3], nullptr, 10), argv[4]);
  if (mode == "serve" && argc == 4) return serve(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: %s all COUNT SUFFIX LIMIT_MS | rounds COUNT SUFFIX LIMIT_MS | plain SERVER COUNT SUFFIX\n"
               "       | serve ADDRESS DELAY_MS\n",
               argv[0]);
  return 2;
}
