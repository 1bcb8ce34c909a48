// Hostile input for the sandbox scenarios: garbage bytes, DNS answers that are
// malformed on every layer the watcher reads, a flood of answers, forged
// process-connector events, and a list path that keeps changing its type.
//
//   hostile garbage SEED BYTES
//       deterministic pseudo-random bytes on standard output
//   hostile dns-malformed IFACE MAC SOURCE TARGET NAME FIRST
//       one frame per malformed case, each asking for NAME and carrying the
//       address FIRST + case number; prints "address case" per case
//   hostile dns-answer IFACE MAC SOURCE TARGET NAME ADDRESS
//       one well-formed answer
//   hostile dns-malformed-one IFACE MAC SOURCE TARGET NAME FIRST INDEX
//       only the case numbered INDEX (from 0) of dns-malformed; exit status
//       3 when there is no such case
//   hostile dns-reply IFACE MAC SOURCE TARGET PORT ID NAME ADDRESS
//       one well-formed answer to UDP port PORT with the transaction ID ID
//   hostile dns-forge IFACE MAC SOURCE TARGET PORT ID NAME ADDRESS KIND
//       dns-reply's answer as KIND says: good (as dns-reply), bad-sum (a
//       wrong UDP checksum), no-sum (none, zero), first-fragment (the whole
//       datagram, flagged as the first of more fragments), mapped (in an
//       IPv6 packet from and to the IPv4-mapped forms of SOURCE and TARGET)
//   hostile dns-ask SERVER PORT ID NAME
//       from this host, one query for NAME from UDP port PORT with the
//       transaction ID ID to SERVER port 53; waits for no answer
//   hostile dns-flood IFACE MAC SOURCE TARGET NAME FIRST SECONDS
//       answers for other names and the malformed cases, as fast as it can;
//       prints "sent N"
//   hostile forge-exec PORT SECONDS
//       exec events sent to a process-connector socket's port ID, as fast as
//       it can; prints "sent N refused M" and the reason of the last refusal
//   hostile split-watch ANYTHING
//       started as "korvelin-helper split-watch ANYTHING" (exec -a), a
//       stranger's process that looks like a watcher: writes "TERM" for each
//       SIGTERM it gets, stays alive anyway, and ends after 60 seconds
//   hostile swap PATH GOOD LINK_TARGET
//       until SIGTERM, renames over PATH in turn: a symbolic link to
//       LINK_TARGET, a FIFO and a hard link of GOOD
//
// DNS frames leave through a packet socket on IFACE towards the Ethernet
// address MAC, from SOURCE to TARGET (IPv4), so that every byte of the IPv4
// header is the test's, also lengths and fragment fields the kernel's own
// IPv4 output would fix. Unless told otherwise they go to UDP port 33333
// with the transaction ID 0x4b56 (19286): a query that dns-ask sends with
// these makes them answers the host asked for. Their UDP checksums are right
// unless a case says otherwise.

#include <arpa/inet.h>
#include <linux/connector.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/dns_wire.h"

namespace {

using dns_wire::Bytes;
using dns_wire::put16;
using dns_wire::putName;
using Clock = std::chrono::steady_clock;

void set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

uint32_t parseAddress(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

void putAddress(Bytes& b, uint32_t a) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(a >> shift));
}

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
         std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

// --- DNS messages ---------------------------------------------------------------

Bytes header(uint16_t flags, uint16_t questions, uint16_t answers) {
  Bytes b;
  put16(b, 0x4b56);
  put16(b, flags);
  put16(b, questions);
  put16(b, answers);
  put16(b, 0);
  put16(b, 0);
  return b;
}

void putQuestionTail(Bytes& b) {
  put16(b, 1);  // A
  put16(b, 1);  // IN
}

// An A record whose owner is a pointer to the question name at offset 12.
void putRecord(Bytes& b, uint32_t address, uint16_t length = 4) {
  put16(b, 0xC00C);
  put16(b, 1);
  put16(b, 1);
  put16(b, 0);
  put16(b, 300);
  put16(b, length);
  putAddress(b, address);
}

Bytes answer(const std::string& name, uint32_t address, uint16_t flags = 0x8180,
             uint16_t questions = 1) {
  Bytes b = header(flags, questions, 1);
  for (uint16_t q = 0; q < std::min<uint16_t>(questions, 2); ++q) {
    putName(b, name);
    putQuestionTail(b);
  }
  putRecord(b, address);
  return b;
}

// --- IPv4 and UDP -----------------------------------------------------------------

struct Route {
  uint32_t source;
  uint32_t target;
};

// What the IPv4 header says, where a case lies.
struct IpFields {
  uint8_t versionIhl = 0x45;
  uint8_t protocol = 17;
  uint16_t fragment = 0;  // flags and offset
  int totalDelta = 0;     // added to the true total length
  uint16_t sourcePort = 53;
  uint16_t targetPort = 33333;
};

uint16_t checksum(const Bytes& b, size_t from, size_t length) {
  uint32_t sum = 0;
  for (size_t i = from; i + 1 < from + length; i += 2)
    sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The UDP checksum of the datagram after the 20-byte IPv4 header of `p`,
// as its own UDP length field measures it.
uint16_t udpChecksum(const Route& route, const Bytes& p) {
  Bytes pseudo;
  putAddress(pseudo, route.source);
  putAddress(pseudo, route.target);
  put16(pseudo, 17);
  size_t length = static_cast<size_t>(p[24] << 8 | p[25]);
  put16(pseudo, static_cast<uint16_t>(length));
  pseudo.insert(pseudo.end(), p.begin() + 20, p.begin() + 20 + std::min(length, p.size() - 20));
  uint16_t sum = dns_wire::internetChecksum(pseudo);
  return sum ? sum : 0xFFFF;
}

Bytes packet(const Route& route, const Bytes& dns, const IpFields& f = {}) {
  Bytes p;
  p.push_back(f.versionIhl);
  p.push_back(0);
  put16(p, static_cast<uint16_t>(static_cast<int>(20 + 8 + dns.size()) + f.totalDelta));
  put16(p, 0x1234);
  put16(p, f.fragment);
  p.push_back(64);
  p.push_back(f.protocol);
  put16(p, 0);
  putAddress(p, route.source);
  putAddress(p, route.target);
  set16(p, 10, checksum(p, 0, 20));
  put16(p, f.sourcePort);
  put16(p, f.targetPort);
  put16(p, static_cast<uint16_t>(8 + dns.size()));
  put16(p, 0);
  p.insert(p.end(), dns.begin(), dns.end());
  set16(p, 26, udpChecksum(route, p));
  return p;
}

// --- the malformed cases --------------------------------------------------------------

struct Case {
  const char* name;
  std::function<Bytes(const Route&, const std::string& question, uint32_t address)> build;
};

Bytes cut(Bytes b, size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

// A question name that is a chain of `jumps` compression pointers, laid out
// after one complete A record whose owner is the root name.
Bytes pointerChain(const std::string& question, uint32_t address, int jumps) {
  Bytes b = header(0x8180, 1, 1);
  size_t chain = 12 + 2 + 4 + 15;  // question pointer, type and class, the record
  put16(b, static_cast<uint16_t>(0xC000 | chain));
  putQuestionTail(b);
  b.push_back(0);
  put16(b, 1);
  put16(b, 1);
  put16(b, 0);
  put16(b, 300);
  put16(b, 4);
  putAddress(b, address);
  for (int i = 1; i < jumps; ++i) put16(b, static_cast<uint16_t>(0xC000 | (b.size() + 2)));
  putName(b, question);
  return b;
}

const std::vector<Case>& malformedCases() {
  static const std::vector<Case> cases = {
      {"header cut short", [](const Route& r, const std::string&, uint32_t) {
         return packet(r, cut(header(0x8180, 1, 1), 4));
       }},
      {"record data cut", [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, cut(answer(q, a), 2));
       }},
      {"record header cut", [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, cut(answer(q, a), 9));
       }},
      {"question name points at itself", [](const Route& r, const std::string&, uint32_t a) {
         Bytes b = header(0x8180, 1, 1);
         put16(b, 0xC00C);
         putQuestionTail(b);
         putRecord(b, a);
         return packet(r, b);
       }},
      {"two pointers point at each other", [](const Route& r, const std::string&, uint32_t a) {
         Bytes b = header(0x8180, 1, 1);
         put16(b, 0xC00E);
         put16(b, 0xC00C);
         putRecord(b, a);
         return packet(r, b);
       }},
      {"question name needs 18 pointers", [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, pointerChain(q, a, 18));
       }},
      {"label length 64 in the question", [](const Route& r, const std::string& q, uint32_t a) {
         Bytes b = answer(q, a);
         b[12] = 64;
         return packet(r, b);
       }},
      {"question name of 254 bytes", [](const Route& r, const std::string& q, uint32_t a) {
         std::string longName;
         while (longName.size() + q.size() < 254) {
           size_t label = std::min<size_t>(63, 253 - q.size() - longName.size());
           longName += std::string(label, 'x') + ".";
         }
         return packet(r, answer(longName + q, a));
       }},
      {"two questions", [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, answer(q, a, 0x8180, 2));
       }},
      {"question count 65535", [](const Route& r, const std::string& q, uint32_t a) {
         Bytes b = answer(q, a);
         set16(b, 4, 0xFFFF);
         return packet(r, b);
       }},
      {"no question", [](const Route& r, const std::string& q, uint32_t a) {
         Bytes b = answer(q, a);
         set16(b, 4, 0);
         return packet(r, b);
       }},
      {"answer count 65535 and no records", [](const Route& r, const std::string& q, uint32_t) {
         Bytes b = header(0x8180, 1, 0xFFFF);
         putName(b, q);
         putQuestionTail(b);
         return packet(r, b);
       }},
      {"name error with an address", [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, answer(q, a, 0x8183));
       }},
      {"a query, not a response", [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, answer(q, a, 0x0100));
       }},
      {"record owner name points at itself", [](const Route& r, const std::string& q, uint32_t a) {
         Bytes b = answer(q, a);
         size_t owner = b.size() - 16;
         set16(b, owner, static_cast<uint16_t>(0xC000 | owner));
         return packet(r, b);
       }},
      {"A record of 16 bytes", [](const Route& r, const std::string& q, uint32_t a) {
         Bytes b = header(0x8180, 1, 1);
         putName(b, q);
         putQuestionTail(b);
         putRecord(b, a, 16);
         b.insert(b.end(), 12, 0);
         return packet(r, b);
       }},
      {"record length past the end", [](const Route& r, const std::string& q, uint32_t a) {
         Bytes b = answer(q, a);
         set16(b, b.size() - 6, 0xFFFF);
         return packet(r, b);
       }},
      {"IPv4 total length past the frame", [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, answer(q, a), {.totalDelta = 100});
       }},
      {"IPv4 total length ends inside the record",
       [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, answer(q, a), {.totalDelta = -2});
       }},
      {"IPv4 total length below the UDP header",
       [](const Route& r, const std::string& q, uint32_t a) {
         Bytes dns = answer(q, a);
         return packet(r, dns, {.totalDelta = -static_cast<int>(dns.size()) - 4});
       }},
      {"IPv4 header length 16", [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, answer(q, a), {.versionIhl = 0x44});
       }},
      {"IP version 6", [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, answer(q, a), {.versionIhl = 0x65});
       }},
      {"later fragment", [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, answer(q, a), {.fragment = 0x2001});
       }},
      {"first fragment ends inside the record",
       [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, answer(q, a), {.fragment = 0x2000, .totalDelta = -4});
       }},
      {"TCP from port 53", [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, answer(q, a), {.protocol = 6});
       }},
      {"UDP from port 5353", [](const Route& r, const std::string& q, uint32_t a) {
         return packet(r, answer(q, a), {.sourcePort = 5353});
       }},
      {"no UDP payload", [](const Route& r, const std::string&, uint32_t) {
         return packet(r, Bytes{});
       }},
      {"frame shorter than an IPv4 header", [](const Route& r, const std::string& q, uint32_t a) {
         Bytes p = packet(r, answer(q, a));
         p.resize(19);
         return p;
       }},
  };
  return cases;
}

// --- sending frames ----------------------------------------------------------------------

struct FrameSocket {
  int fd = -1;
  sockaddr_ll to{};
};

bool openFrames(const char* iface, const char* mac, FrameSocket& s) {
  s.fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (s.fd < 0) return perror("socket"), false;
  s.to.sll_family = AF_PACKET;
  s.to.sll_protocol = htons(ETH_P_IP);
  s.to.sll_ifindex = static_cast<int>(if_nametoindex(iface));
  s.to.sll_halen = 6;
  unsigned m[6];
  if (s.to.sll_ifindex == 0 ||
      std::sscanf(mac, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6) {
    std::fprintf(stderr, "bad interface or address\n");
    return false;
  }
  for (int i = 0; i < 6; ++i) s.to.sll_addr[i] = static_cast<uint8_t>(m[i]);
  return true;
}

bool sendFrame(const FrameSocket& s, const Bytes& frame) {
  return sendto(s.fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&s.to),
                sizeof s.to) == static_cast<ssize_t>(frame.size());
}

Clock::time_point after(const char* seconds) {
  return Clock::now() + std::chrono::milliseconds(static_cast<long>(std::atof(seconds) * 1000));
}

int dnsMalformed(char** argv) {
  FrameSocket s;
  if (!openFrames(argv[0], argv[1], s)) return 1;
  Route route{parseAddress(argv[2]), parseAddress(argv[3])};
  uint32_t address = parseAddress(argv[5]);
  for (const Case& c : malformedCases()) {
    if (!sendFrame(s, c.build(route, argv[4], address))) return perror(c.name), 1;
    std::printf("%s %s\n", dotted(address).c_str(), c.name);
    ++address;
  }
  return 0;
}

int dnsGood(char** argv) {
  FrameSocket s;
  if (!openFrames(argv[0], argv[1], s)) return 1;
  Route route{parseAddress(argv[2]), parseAddress(argv[3])};
  return sendFrame(s, packet(route, answer(argv[4], parseAddress(argv[5])))) ? 0 : 1;
}

int dnsMalformedOne(char** argv) {
  const auto& cases = malformedCases();
  size_t index = std::strtoul(argv[6], nullptr, 10);
  if (index >= cases.size()) return 3;
  FrameSocket s;
  if (!openFrames(argv[0], argv[1], s)) return 1;
  Route route{parseAddress(argv[2]), parseAddress(argv[3])};
  uint32_t address = parseAddress(argv[5]) + static_cast<uint32_t>(index);
  if (!sendFrame(s, cases[index].build(route, argv[4], address))) return perror(cases[index].name), 1;
  std::printf("%s %s\n", dotted(address).c_str(), cases[index].name);
  return 0;
}

uint16_t number16(const char* text) { return static_cast<uint16_t>(std::strtoul(text, nullptr, 0)); }

int dnsReply(char** argv) {
  FrameSocket s;
  if (!openFrames(argv[0], argv[1], s)) return 1;
  Route route{parseAddress(argv[2]), parseAddress(argv[3])};
  Bytes dns = answer(argv[6], parseAddress(argv[7]));
  set16(dns, 0, number16(argv[5]));
  return sendFrame(s, packet(route, dns, {.targetPort = number16(argv[4])})) ? 0 : 1;
}

// The IPv4-mapped IPv6 form of an address.
Bytes mapped(uint32_t address) {
  Bytes b(16, 0);
  b[10] = b[11] = 0xff;
  for (size_t i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
  return b;
}

int dnsForge(char** argv) {
  FrameSocket s;
  if (!openFrames(argv[0], argv[1], s)) return 1;
  Route route{parseAddress(argv[2]), parseAddress(argv[3])};
  uint16_t port = number16(argv[4]);
  Bytes dns = answer(argv[6], parseAddress(argv[7]));
  set16(dns, 0, number16(argv[5]));
  std::string kind = argv[8];
  uint16_t fragment = kind == "first-fragment" ? 0x2000 : 0;
  Bytes frame = packet(route, dns, {.fragment = fragment, .targetPort = port});
  if (kind == "bad-sum") frame[27] ^= 0x5A;
  if (kind == "no-sum") set16(frame, 26, 0);
  if (kind == "mapped") {
    frame = dns_wire::udpPacket({.from = mapped(route.source), .to = mapped(route.target),
                                 .fromPort = 53, .toPort = port, .payload = dns});
    s.to.sll_protocol = htons(ETH_P_IPV6);
  } else if (kind != "good" && kind != "first-fragment" && kind != "bad-sum" && kind != "no-sum") {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    return 2;
  }
  return sendFrame(s, frame) ? 0 : 1;
}

int dnsAsk(char** argv) {
  Bytes query = header(0x0100, 1, 0);
  set16(query, 0, number16(argv[2]));
  putName(query, argv[3]);
  putQuestionTail(query);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{.sin_family = AF_INET, .sin_port = htons(number16(argv[1])), .sin_addr = {}};
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(53), .sin_addr = {}};
  inet_pton(AF_INET, argv[0], &to.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return perror("bind"), 1;
  auto sent = sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return sent == static_cast<ssize_t>(query.size()) ? 0 : (perror("sendto"), 1);
}

// Answers for names the list does not hold, each with a useful address,
// between the malformed cases: work for every stage of the snooping.
int dnsFlood(char** argv) {
  FrameSocket s;
  if (!openFrames(argv[0], argv[1], s)) return 1;
  Route route{parseAddress(argv[2]), parseAddress(argv[3])};
  uint32_t first = parseAddress(argv[5]);
  auto end = after(argv[6]);
  const auto& cases = malformedCases();
  std::vector<Bytes> frames;
  for (size_t i = 0; i < cases.size(); ++i) {
    frames.push_back(cases[i].build(route, argv[4], static_cast<uint32_t>(first + i)));
    uint32_t other = 0xCB007100 + static_cast<uint32_t>(i);  // 203.0.113.i
    frames.push_back(packet(route, answer("flood" + std::to_string(i) + ".test", other)));
  }
  long sent = 0;
  while (Clock::now() < end) {
    for (const Bytes& frame : frames) sent += sendFrame(s, frame) ? 1 : 0;
  }
  std::printf("sent %ld\n", sent);
  return 0;
}

// --- forged process events -----------------------------------------------------------------

// One netlink message holding a connector exec event for `tgid`, in host byte order.
Bytes execEvent(uint32_t tgid) {
  Bytes b(60, 0);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  put32(0, 60);
  uint16_t done = NLMSG_DONE;
  std::memcpy(&b[4], &done, 2);
  put32(16, CN_IDX_PROC);
  put32(20, CN_VAL_PROC);
  uint16_t length = 24;
  std::memcpy(&b[32], &length, 2);
  put32(36, 2);  // PROC_EVENT_EXEC
  put32(52, tgid);
  put32(56, tgid);
  return b;
}

int forgeExec(char** argv) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR);
  if (fd < 0) return perror("socket"), 1;
  sockaddr_nl to{.nl_family = AF_NETLINK, .nl_pid = static_cast<uint32_t>(std::atol(argv[0]))};
  auto end = after(argv[1]);
  long sent = 0, refused = 0;
  int reason = 0;
  for (uint32_t tgid = 100000; Clock::now() < end; ++tgid) {
    Bytes event = execEvent(tgid);
    auto* address = reinterpret_cast<sockaddr*>(&to);
    if (sendto(fd, event.data(), event.size(), MSG_DONTWAIT, address, sizeof to) >= 0) {
      ++sent;
    } else {
      ++refused;
      reason = errno;
    }
  }
  std::printf("sent %ld refused %ld%s%s\n", sent, refused, reason ? ": " : "",
              reason ? std::strerror(reason) : "");
  return 0;
}

// --- the list path that changes its type --------------------------------------------------

std::atomic<bool> stopping{false};

int swapLoop(char** argv) {
  std::string path = argv[0], good = argv[1], target = argv[2];
  std::string temp = path + ".swap";
  signal(SIGTERM, [](int) { stopping = true; });
  long renames = 0;
  for (int turn = 0; !stopping; turn = (turn + 1) % 3) {
    unlink(temp.c_str());
    bool made = turn == 0   ? symlink(target.c_str(), temp.c_str()) == 0
                : turn == 1 ? mkfifo(temp.c_str(), 0644) == 0
                            : link(good.c_str(), temp.c_str()) == 0;
    if (made && rename(temp.c_str(), path.c_str()) == 0) ++renames;
  }
  // Left as the good list, so that what comes after the race finds a list.
  unlink(temp.c_str());
  if (link(good.c_str(), temp.c_str()) == 0) rename(temp.c_str(), path.c_str());
  std::printf("renames %ld\n", renames);
  return 0;
}

// --- a process that looks like a watcher ---------------------------------------------------

int impostor(char**) {
  signal(SIGTERM, [](int) {
    if (write(STDOUT_FILENO, "TERM\n", 5) < 0) return;
  });
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) sleep(1);
  return 0;
}

// --- garbage ----------------------------------------------------------------------------------

int garbage(char** argv) {
  uint64_t state = std::strtoull(argv[0], nullptr, 10) * 0x9E3779B97F4A7C15ull + 1;
  long left = std::atol(argv[1]);
  std::string out;
  while (left-- > 0) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out.push_back(static_cast<char>(state >> 24));
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  struct Command {
    const char* name;
    int operands;
    int (*run)(char**);
  };
  static const Command commands[] = {
      {"garbage", 2, garbage},       {"dns-malformed", 6, dnsMalformed}, {"dns-answer", 6, dnsGood},
      {"dns-flood", 7, dnsFlood},    {"forge-exec", 2, forgeExec},       {"swap", 3, swapLoop},
      {"dns-malformed-one", 7, dnsMalformedOne}, {"dns-reply", 8, dnsReply},
      {"dns-forge", 9, dnsForge},
      {"dns-ask", 4, dnsAsk},        {"split-watch", 1, impostor},
  };
  for (const Command& c : commands)
    if (argc == c.operands + 2 && std::strcmp(argv[1], c.name) == 0) return c.run(argv + 2);
  std::fprintf(stderr, "usage: see the comment at the top of hostile.cc\n");
  return 2;
}
