// The socket address of a test tool's operand, in either family.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>

/// Fills `out` with `host` (IPv4 dotted or IPv6 text) and `port`; gives the
/// length to pass with it.
inline socklen_t socketAddress(const std::string& host, uint16_t port, sockaddr_storage& out) {
  out = {};
  if (host.find(':') != std::string::npos) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(out);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr);
    return sizeof a6;
  }
  auto& a4 = reinterpret_cast<sockaddr_in&>(out);
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a4.sin_addr);
  return sizeof a4;
}

/// The same for "a.b.c.d:port" or "[a::b]:port".
inline socklen_t socketAddress(const std::string& hostPort, sockaddr_storage& out) {
  size_t colon = hostPort.rfind(':');
  auto port = static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1));
  bool bracketed = hostPort.front() == '[';
  std::string host = bracketed ? hostPort.substr(1, colon - 2) : hostPort.substr(0, colon);
  return socketAddress(host, port, out);
}
