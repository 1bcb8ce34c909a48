#include "tunnel/uapi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "sys/clock.h"
#include "sys/fd.h"
#include "sys/line_reader.h"
#include "sys/path.h"
#include "sys/secret.h"
#include "sys/strings.h"
#include "tunnel/endpoint.h"
#include "tunnel/keys.h"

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
  r.append("\nreplace_peers=true\nfwmark=").append(kTableText).append("\n");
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

// One connection attempt. A unix socket connects at once or not at all: a
// full listen queue gives EAGAIN, which is a refusal like any other, not a
// connection in progress (the socket stays unconnected and a write on it
// fails). A connection in progress, where a socket type has them, is bounded
// by `limit`.
Result<Fd> connectOnce(const std::string& path, std::chrono::milliseconds limit) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(sysError("socket", "", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("connect " + path + ": path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS) return std::unexpected(sysError("connect", path, errno));
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return fail("connect " + path + ": i/o timeout");
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return std::unexpected(sysError("connect", path, err));
  return fd;
}

// Attempts a hundredth of the pause apart (a millisecond) while a core
// that starts normally makes its socket (a few milliseconds after its start,
// some tens on a loaded host), then a pause apart until the budget of
// `attempts` pauses is spent, the last attempt at its end. A refused attempt
// costs a few microseconds. The budget is time, not a count, so the quick
// attempts take nothing from a core that listens late. (A watch on the
// socket's directory would wake at its arrival, but closing the inotify
// descriptor waits for the kernel to release its marks, 6-15 ms here: more
// than the millisecond it could save.)
Result<Fd> connectCore(const std::string& path, const UapiTiming& timing) {
  auto soon = std::min(std::max(timing.pause / 100, std::chrono::milliseconds(1)), timing.pause);
  auto start = Clock::now();
  auto quickUntil = start + 5 * timing.pause;
  auto end = start + timing.attempts * timing.pause;
  Error last;
  for (;;) {
    auto fd = connectOnce(path, timing.attempt);
    if (fd) return fd;
    last = fd.error();
    auto now = Clock::now();
    if (now >= end) break;
    std::this_thread::sleep_until(std::min(now + (now < quickUntil ? soon : timing.pause), end));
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
    auto left = millisLeft(deadline);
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

Result<> configure(const profile& p, const std::string& socketPath, const UapiTiming& timing,
                   const std::optional<std::string>& endpoint) {
  KeysInUse keys;
  PeerSettings& settings = keys.settings;
  // Each hex key is moved, never copied, into the settings.
  auto privateKey = keyHex(valueOf(p.iface, "privatekey"));
  if (!privateKey) return std::unexpected(privateKey.error());
  settings.privateKey = std::move(*privateKey);
  auto publicKey = keyHex(valueOf(p.peer, "publickey"));
  if (!publicKey) return std::unexpected(publicKey.error());
  settings.publicKey = std::move(*publicKey);
  if (endpoint) {
    settings.endpoint = *endpoint;
  } else {
    auto resolved = resolveEndpoint(valueOf(p.peer, "endpoint"));
    if (!resolved) return std::unexpected(resolved.error());
    settings.endpoint = std::move(*resolved);
  }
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
