#include "tunnel/uapi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "sys/fd.h"
#include "sys/line_reader.h"
#include "sys/secret.h"
#include "sys/strings.h"

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with its "=" padding; nothing else is accepted.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Room for the whole result up front: a buffer left behind by growing would
  // keep part of a key in freed memory.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    std::string_view group = text.substr(i, 4);
    int pad = 0;
    if (i + 4 == text.size()) pad = group[3] != '=' ? 0 : group[2] == '=' ? 2 : 1;
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k < 4 - pad ? base64Value(group[k]) : 0;
      if (v < 0) {
        wipe(out);
        return std::nullopt;
      }
      bits = bits << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

std::unexpected<Error> addressError(std::string_view hostport, std::string_view why) {
  if (hostport.empty()) return fail(std::string(why));
  return fail("address " + std::string(hostport) + ": " + std::string(why));
}

bool isMappedIPv4(const AddressBytes& a) {
  static constexpr std::array<unsigned char, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return a.size() == 16 && std::equal(prefix.begin(), prefix.end(), a.begin());
}

std::string dotted(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::vector<AddressBytes> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  std::vector<AddressBytes> answer;
  // The resolver reads a C string: a name with a NUL byte would be looked up
  // as the part before it, which is another name than the profile gives.
  if (host.find('\0') != std::string::npos) return answer;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return answer;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* b = reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
      answer.emplace_back(b, b + 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* b = reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      answer.emplace_back(b, b + 16);
    }
  }
  ::freeaddrinfo(list);
  return answer;
}

}  // namespace

Result<std::string> keyHex(std::string_view key) {
  auto bytes = decodeBase64(trimSpace(key));
  if (!bytes || bytes->size() != 32) {
    if (bytes) wipe(*bytes);
    return fail("неверный ключ");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes->size() * 2);
  for (unsigned char b : *bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  wipe(*bytes);
  return hex;
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addressError(hostport, kMissingPort);
  std::string_view host;
  size_t openFrom = 0, closeFrom = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addressError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addressError(hostport, kMissingPort);
    if (end + 1 != colon)
      return addressError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addressError(hostport, kTooManyColons);
  }
  if (hostport.find('[', openFrom) != std::string_view::npos)
    return addressError(hostport, "unexpected '[' in address");
  if (hostport.find(']', closeFrom) != std::string_view::npos)
    return addressError(hostport, "unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string chooseAddress(const std::vector<AddressBytes>& answer) {
  for (const auto& a : answer) {
    if (a.size() == 4) return dotted(a.data());
    if (isMappedIPv4(a)) return dotted(a.data() + 12);
  }
  if (answer.empty()) return "";
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, answer.front().data(), text, sizeof text);
  return text;
}

Result<std::string> resolveEndpoint(std::string_view endpoint) {
  auto parts = splitHostPort(endpoint);
  if (!parts) return std::unexpected(parts.error());
  auto& [host, port] = *parts;
  auto answer = lookup(host);
  if (answer.empty()) return fail("узел " + host + " не найден");
  std::string address = chooseAddress(answer);
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + port;
  return address + ":" + port;
}

std::string buildRequest(const profile& p, const PeerSettings& settings) {
  static const char* const kAmneziaKeys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1",
                                             "h2", "h3",   "h4",   "i1", "i2", "i3", "i4", "i5"};
  // Every piece is appended to one buffer reserved for the whole request:
  // temporaries or a regrown buffer would leave the keys in freed memory.
  size_t size = 256 + settings.privateKey.size() + settings.publicKey.size() +
                settings.presharedKey.size() + settings.endpoint.size();
  for (const char* key : kAmneziaKeys) size += valueOf(p.iface, key).size() + 8;
  for (const std::string& item : listItems(valueOf(p.peer, "allowedips"))) size += item.size() + 12;
  size += valueOf(p.peer, "persistentkeepalive").size() + 32;
  std::string r;
  r.reserve(size);
  r.append("set=1\nprivate_key=").append(settings.privateKey);
  r.append("\nreplace_peers=true\nfwmark=51820\n");
  for (const char* key : kAmneziaKeys) {
    std::string value = valueOf(p.iface, key);
    if (!value.empty()) r += std::string(key) + "=" + value + "\n";
  }
  r.append("public_key=").append(settings.publicKey).append("\n");
  if (!settings.presharedKey.empty())
    r.append("preshared_key=").append(settings.presharedKey).append("\n");
  r += "endpoint=" + settings.endpoint + "\nreplace_allowed_ips=true\n";
  for (auto& item : listItems(valueOf(p.peer, "allowedips"))) r += "allowed_ip=" + item + "\n";
  std::string keepalive = valueOf(p.peer, "persistentkeepalive");
  if (!keepalive.empty()) r += "persistent_keepalive_interval=" + keepalive + "\n";
  r += "\n";
  return r;
}

namespace {

// One connection attempt, bounded by `limit` even when the listener's backlog is full.
Result<Fd> connectOnce(const std::string& path, std::chrono::milliseconds limit) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(sysError("socket", "", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("connect " + path + ": path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EAGAIN && errno != EINPROGRESS) return std::unexpected(sysError("connect", path, errno));
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return fail("connect " + path + ": i/o timeout");
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return std::unexpected(sysError("connect", path, err));
  return fd;
}

Result<Fd> connectCore(const std::string& path, const UapiTiming& timing) {
  Error last;
  for (int attempt = 0; attempt < timing.attempts; ++attempt) {
    auto fd = connectOnce(path, timing.attempt);
    if (fd) return fd;
    last = fd.error();
    std::this_thread::sleep_for(timing.pause);
  }
  return wrap("ядро не создало интерфейс: ", last);
}

Result<> writeRequest(int fd, std::string_view data, const std::string& path,
                      Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::unexpected(sysError("write", path, errno));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail("write " + path + ": i/o timeout");
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return {};
}

}  // namespace

Result<std::string> uapi(const std::string& request, const std::string& socketPath,
                         const UapiTiming& timing) {
  auto fd = connectCore(socketPath, timing);
  if (!fd) return std::unexpected(fd.error());
  auto deadline = Clock::now() + timing.exchange;
  if (auto sent = writeRequest(fd->get(), request, socketPath, deadline); !sent)
    return std::unexpected(sent.error());
  LineReader reader(fd->get(), socketPath);
  reader.setDeadline(deadline);
  std::string reply;
  for (;;) {
    auto line = reader.next();
    if (!line) return std::unexpected(line.error());
    if (!*line || (*line)->empty()) return reply;
    reply += **line + "\n";
  }
}

namespace {

// Wipes the keys and the request on every way out of configure.
struct KeysInUse {
  PeerSettings settings;
  std::string request;
  ~KeysInUse() {
    wipe(settings.privateKey);
    wipe(settings.presharedKey);
    wipe(request);
  }
};

}  // namespace

Result<> configure(const profile& p, const std::string& socketPath, const UapiTiming& timing) {
  KeysInUse keys;
  PeerSettings& settings = keys.settings;
  // Each hex key is moved, never copied, into the settings.
  auto privateKey = keyHex(valueOf(p.iface, "privatekey"));
  if (!privateKey) return std::unexpected(privateKey.error());
  settings.privateKey = std::move(*privateKey);
  auto publicKey = keyHex(valueOf(p.peer, "publickey"));
  if (!publicKey) return std::unexpected(publicKey.error());
  settings.publicKey = std::move(*publicKey);
  auto endpoint = resolveEndpoint(valueOf(p.peer, "endpoint"));
  if (!endpoint) return std::unexpected(endpoint.error());
  settings.endpoint = std::move(*endpoint);
  if (const std::string& psk = valueOf(p.peer, "presharedkey"); !psk.empty()) {
    auto hex = keyHex(psk);
    if (!hex) return std::unexpected(hex.error());
    settings.presharedKey = std::move(*hex);
  }
  keys.request = buildRequest(p, settings);
  auto reply = uapi(keys.request, socketPath, timing);
  if (!reply) return std::unexpected(reply.error());
  if (reply->find("errno=0") != std::string::npos) return {};
  return fail("ядро отклонило профиль: " + std::string(trimSpace(*reply)));
}
