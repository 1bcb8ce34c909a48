// Test service for the peer: answers every TCP connection with the source
// address it saw, so a test can tell whether traffic came through the tunnel
// (tunnel address) or bypassed it (veth address). IPv6 listeners are written
// in brackets and take IPv6 only.
//
//   korvelin-echo-source ADDRESS:PORT|[ADDRESS6]:PORT...

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "socket_address.h"

namespace {

int listenOn(const std::string& where) {
  sockaddr_storage addr{};
  socklen_t len = socketAddress(where, addr);
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 64) != 0) {
    std::perror(where.c_str());
    return -1;
  }
  return fd;
}

std::string sourceText(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<pollfd> listeners;
  for (int i = 1; i < argc; ++i) {
    int fd = listenOn(argv[i]);
    if (fd < 0) return 1;
    listeners.push_back({fd, POLLIN, 0});
  }
  for (;;) {
    if (poll(listeners.data(), listeners.size(), -1) < 0) continue;
    for (auto& l : listeners) {
      if (!(l.revents & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int c = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line = sourceText(peer) + "\n";
      ssize_t n = write(c, line.data(), line.size());
      (void)n;
      close(c);
    }
  }
}
