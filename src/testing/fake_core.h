#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "sys/fd.h"

/// A scripted tunnel core on a unix socket: it accepts one connection, reads
/// the request up to its empty line, then plays `script` on the connection.
class FakeCore {
 public:
  using Script = std::function<void(int connection, const std::string& request)>;

  FakeCore(const std::string& path, Script script) : path_(path) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 4);
    thread_ = std::thread([this, script] {
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      std::string request;
      char c;
      while (request.find("\n\n") == std::string::npos && ::read(connection.get(), &c, 1) == 1)
        request += c;
      request_ = request;
      script(connection.get(), request);
    });
  }
  ~FakeCore() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    ::unlink(path_.c_str());
  }
  /// The request as the core received it; valid after the exchange.
  std::string request() const { return request_; }

  static void say(int connection, const std::string& text) {
    ssize_t n = ::write(connection, text.data(), text.size());
    (void)n;
  }

 private:
  std::string path_;
  Fd listener_;
  std::string request_;
  std::thread thread_;
};
