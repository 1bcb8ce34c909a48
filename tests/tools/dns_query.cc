// Sends one DNS query for an A record (or, with AAAA, an AAAA record) to a
// given server of either family and prints the addresses of the answer, so a
// scenario can make DNS traffic that the watcher only overhears.
//
//   dns-query SERVER NAME [AAAA]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "socket_address.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  bool aaaa = argc == 4 && std::string(argv[3]) == "AAAA";
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::string name = argv[2];
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\x00\x00", 2);
  q += static_cast<char>(aaaa ? 28 : 1);
  q += std::string("\x00\x01", 2);
  sockaddr_storage server{};
  socklen_t serverLength = socketAddress(argv[1], 53, server);
  int fd = socket(server.ss_family, SOCK_DGRAM, 0);
  timeval limit{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&server), serverLength);
  unsigned char reply[512];
  ssize_t n = recv(fd, reply, sizeof reply, 0);
  if (n < 12) return 1;
  // Answers follow the echoed question; the test server uses no compression
  // tricks beyond a pointer to the question name.
  size_t at = q.size();
  int answers = reply[7];
  for (int i = 0; i < answers && at + 12 <= static_cast<size_t>(n); ++i) {
    at += (reply[at] & 0xC0) == 0xC0 ? 2 : 0;
    int type = reply[at] << 8 | reply[at + 1];
    int length = reply[at + 8] << 8 | reply[at + 9];
    at += 10;
    char text[INET6_ADDRSTRLEN] = {};
    if (type == 1 && length == 4) inet_ntop(AF_INET, reply + at, text, sizeof text);
    if (type == 28 && length == 16 && at + 16 <= static_cast<size_t>(n))
      inet_ntop(AF_INET6, reply + at, text, sizeof text);
    if (text[0]) std::printf("%s\n", text);
    at += static_cast<size_t>(length);
  }
  return 0;
}
