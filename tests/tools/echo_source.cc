// Test service for the peer: answers every TCP connection with the source
// address it saw, so a test can tell whether traffic came through the tunnel
// (tunnel address) or bypassed it (veth address).
//
//   korvelin-echo-source ADDRESS:PORT...

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<pollfd> listeners;
  for (int i = 1; i < argc; ++i) {
    std::string where = argv[i];
    size_t colon = where.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(where.substr(colon + 1))));
    inet_pton(AF_INET, where.substr(0, colon).c_str(), &addr.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
      std::perror(where.c_str());
      return 1;
    }
    listeners.push_back({fd, POLLIN, 0});
  }
  for (;;) {
    if (poll(listeners.data(), listeners.size(), -1) < 0) continue;
    for (auto& l : listeners) {
      if (!(l.revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      std::string line = std::string(text) + "\n";
      ssize_t n = write(c, line.data(), line.size());
      (void)n;
      close(c);
    }
  }
}
