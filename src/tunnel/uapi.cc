#include "tunnel/uapi.h"

#include <poll.h>
#include <sys/inotify.h>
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

// Wakes the wait between attempts as soon as the socket's name appears in its
// directory (or the directory in its parent, when the core has yet to make
// it), so the attempt after the core's bind comes at once instead of at the
// end of a pause. Without inotify the wait is the plain pause.
class SocketWatch {
 public:
  explicit SocketWatch(const std::string& path)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), dir_(parentPath(path)),
        name_(baseName(path)) {
    watchDir();
  }

  /// Waits until `until` or until the name appears; true when it appeared.
  bool wait(Clock::time_point until) {
    for (;;) {
      auto left = millisLeft(until);
      if (left <= 0) return false;
      if (!fd_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(left));
        return false;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) > 0 && appeared()) return true;
    }
  }

 private:
  static constexpr uint32_t kArrivals = IN_CREATE | IN_MOVED_TO;

  // The directory when it exists, else its parent for the directory's arrival.
  void watchDir() {
    if (!fd_ || dirWatch_ >= 0) return;
    dirWatch_ = ::inotify_add_watch(fd_.get(), dir_.c_str(), kArrivals | IN_ONLYDIR);
    if (dirWatch_ < 0 && parentWatch_ < 0)
      parentWatch_ = ::inotify_add_watch(fd_.get(), parentPath(dir_).c_str(), kArrivals | IN_ONLYDIR);
  }

  // Drains the events; true when one names the socket, or the directory that
  // now gets a watch of its own before the next attempt.
  bool appeared() {
    alignas(inotify_event) char buffer[4096];
    bool seen = false;
    ssize_t n;
    while ((n = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof *event + event->len);
        std::string_view name = event->len ? event->name : "";
        if (event->wd == dirWatch_ && name == name_) seen = true;
        if (event->wd == parentWatch_ && dirWatch_ < 0 && name == baseName(dir_)) {
          watchDir();
          seen = true;
        }
      }
    }
    return seen;
  }

  Fd fd_;
  std::string dir_;
  std::string name_;
  int dirWatch_ = -1;
  int parentWatch_ = -1;
};

// Attempts a pause apart for as long as `attempts` pauses last, the last
// attempt at the end. An attempt also follows at once when the socket
// appears. The core binds its socket a moment before it listens, so an
// attempt refused after the arrival is followed by another after a hundredth
// of the pause, and then at twice the last wait each time until the wait is
// the pause again: a core that listens a fraction of a millisecond after its
// bind is met then, not a pause later. The budget is time, not a count, so
// those quick attempts take nothing from a core that listens late.
Result<Fd> connectCore(const std::string& path, const UapiTiming& timing) {
  SocketWatch watch(path);
  auto soon = std::min(std::max(timing.pause / 100, std::chrono::milliseconds(1)), timing.pause);
  auto end = Clock::now() + timing.attempts * timing.pause;
  auto wait = timing.pause;
  bool arrived = false;
  Error last;
  for (;;) {
    auto fd = connectOnce(path, timing.attempt);
    if (fd) return fd;
    last = fd.error();
    if (Clock::now() >= end) break;
    wait = arrived ? soon : std::min(wait * 2, timing.pause);
    arrived = watch.wait(std::min(Clock::now() + wait, end));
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
