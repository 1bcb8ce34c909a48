#include "watch/dns_snoop.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "split/resolve.h"
#include "sys/fd.h"

namespace {

constexpr size_t maxNameText = 253;
constexpr int maxPointers = 17;
constexpr size_t dnsHeader = 12;
constexpr size_t recordFixed = 10;  // type, class, TTL, data length
constexpr uint16_t typeA = 1;
constexpr uint16_t classIN = 1;
constexpr size_t receiveBuffer = 65536;
// The kernel's queue in front of the socket. Its default (rmem_default,
// commonly 208 KiB) holds about 256 small answers, 2.5 ms of a flood of
// 100,000 a second: any longer pause of this thread (the loop running nft, or
// other programs on its CPU) loses answers there, before the answer queue had
// a chance to take or drop them. The kernel doubles the size asked for, so
// this gives 4 MiB: about 5,000 answers, 50 ms of such a flood. Memory is
// taken only while answers wait.
constexpr int socketQueue = 2 << 20;

uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

char lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Where a name ends and how long its text is.
struct NameWalk {
  size_t end = 0;
  size_t length = 0;
  bool valid = false;
};

// Reads the name at `offset`, writing its lower-cased text to `out` (room for
// maxNameText bytes) when given. Text only grows, so a name is given up as
// soon as it passes the limit; that also bounds the work of a hostile message.
NameWalk walkName(std::span<const uint8_t> m, size_t offset, char* out) {
  size_t length = 0;
  size_t end = 0;  // a pointer's end is at least 2, so 0 means none followed yet
  int pointers = 0;
  while (offset < m.size()) {
    uint8_t c = m[offset];
    if (c == 0) return {end ? end : offset + 1, length, true};
    if ((c & 0xC0) == 0xC0) {
      if (offset + 1 >= m.size() || pointers == maxPointers) return {};
      if (!end) end = offset + 2;
      offset = static_cast<size_t>((c & 0x3F) << 8 | m[offset + 1]);
      ++pointers;
      continue;
    }
    if (c & 0xC0) return {};
    if (offset + 1 + c > m.size()) return {};
    size_t sep = length ? 1 : 0;
    if (length + sep + c > maxNameText) return {};
    if (out) {
      if (sep) out[length] = '.';
      for (size_t i = 0; i < c; ++i) out[length + sep + i] = lower(m[offset + 1 + i]);
    }
    length += sep + c;
    offset += 1 + c;
  }
  return {};
}

std::string dotted(const uint8_t* a) {
  char text[15];
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i) text[n++] = '.';
    uint8_t v = a[i];
    if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
    text[n++] = static_cast<char>('0' + v % 10);
  }
  return std::string(text, n);
}

// Appends the useful addresses of up to `count` records from `offset`. A record
// that does not fit ends the reading; what came before it stands.
void readAddresses(std::span<const uint8_t> m, size_t offset, size_t count,
                   std::vector<std::string>& ips) {
  for (; count > 0; --count) {
    NameWalk owner = walkName(m, offset, nullptr);
    if (!owner.valid || owner.end + recordFixed > m.size()) return;
    size_t data = owner.end + recordFixed;
    size_t length = be16(m, owner.end + 8);
    if (data + length > m.size()) return;
    if (be16(m, owner.end) == typeA && be16(m, owner.end + 2) == classIN && length == 4 &&
        usefulIP(std::span(&m[data], 4))) {
      if (ips.empty()) ips.reserve(std::min<size_t>(count, 8));
      ips.push_back(dotted(&m[data]));
    }
    offset = data + length;
  }
}

// The forced size ignores the host's rmem_max (often the same 208 KiB), which
// the watcher may do as root; without that right the size stays within
// rmem_max. Either way a socket with the default queue still works.
void enlargeQueue(int fd) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &socketQueue, sizeof socketQueue) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socketQueue, sizeof socketQueue);
}

// The packet socket with a filter that lets only IPv4 UDP from port 53 that is
// not a later fragment through, so the rest of the host's traffic never
// reaches this process.
Result<Fd> openSnoopSocket() {
  Fd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
  if (!fd) return std::unexpected(sysError("socket", "", errno));
  sock_filter code[] = {
      {0x30, 0, 0, 9},      {0x15, 0, 6, 17}, {0x28, 0, 0, 6},
      {0x45, 4, 0, 0x1fff}, {0xb1, 0, 0, 0},  {0x48, 0, 0, 0},
      {0x15, 0, 1, 53},     {0x06, 0, 0, 65535}, {0x06, 0, 0, 0},
  };
  sock_fprog program{.len = std::size(code), .filter = code};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
    return std::unexpected(sysError("setsockopt SO_ATTACH_FILTER", "", errno));
  enlargeQueue(fd.get());
  return fd;
}

void offerAnswer(BoundedQueue<dnsAnswer>& answers, std::span<const uint8_t> packet) {
  // Packets queued before the filter was attached are not filtered; this
  // repeats every test the filter makes.
  auto payload = udpPayload(packet, 53);
  if (!payload) return;
  auto answer = parseDNSResponse(*payload);
  if (!answer || answer->ips.empty()) return;
  answers.tryPush(std::move(*answer));
}

}  // namespace

std::optional<std::span<const uint8_t>> udpPayload(std::span<const uint8_t> p, uint16_t port) {
  if (p.size() < 20 || p[0] >> 4 != 4 || p[9] != 17) return std::nullopt;
  size_t header = (p[0] & 0x0F) * 4u;
  size_t total = be16(p, 2);
  if (header < 20 || total > p.size() || total < header + 8) return std::nullopt;
  if ((be16(p, 6) & 0x1FFF) != 0) return std::nullopt;
  if (be16(p, header) != port) return std::nullopt;
  return p.subspan(header + 8, total - header - 8);
}

dnsNameResult dnsName(std::span<const uint8_t> message, size_t offset) {
  char text[maxNameText];
  NameWalk walk = walkName(message, offset, text);
  if (!walk.valid) return {};
  return {std::string(text, walk.length), walk.end, true};
}

std::optional<dnsAnswer> parseDNSResponse(std::span<const uint8_t> m) {
  if (m.size() < dnsHeader) return std::nullopt;
  uint16_t flags = be16(m, 2);
  if (!(flags & 0x8000) || (flags & 0x000F) != 0) return std::nullopt;
  if (be16(m, 4) != 1 || be16(m, 6) == 0) return std::nullopt;
  char name[maxNameText];
  NameWalk question = walkName(m, dnsHeader, name);
  if (!question.valid || question.end + 4 > m.size()) return std::nullopt;
  dnsAnswer answer{std::string(name, question.length), {}};
  readAddresses(m, question.end + 4, be16(m, 6), answer.ips);
  return answer;
}

Error dnsSnoop(BoundedQueue<dnsAnswer>& answers) {
  auto socket = openSnoopSocket();
  if (!socket) return socket.error();
  std::vector<uint8_t> buffer(receiveBuffer);
  for (;;) {
    ssize_t n = ::recv(socket->get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("recv", "", errno);
    }
    offerAnswer(answers, std::span(buffer.data(), static_cast<size_t>(n)));
  }
}
