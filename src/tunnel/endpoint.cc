/*
 * Turns a profile's endpoint text into a numeric address and port. The text is split at its last
 * colon, the host goes to the system resolver, one address is picked from the answers with IPv4
 * preferred, and the port is joined on again unchanged. A failed split or an empty lookup ends the
 * chain with an error.
 */
#include "tunnel/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "sys/address.h"

namespace {

std::unexpected<Error> addressError(std::string_view hostport, std::string_view why) {
  if (hostport.empty()) return fail(std::string(why));
  return fail("address " + std::string(hostport) + ": " + std::string(why));
}

// A resolver failure and a refused name look the same to the caller: an empty list. The resolver's
// order is kept, because chooseAddress takes the first match.
std::vector<AddressBytes> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from repeating an address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  std::vector<AddressBytes> answer;
  // The resolver reads a C string: a name with a NUL byte would be looked up
  // as the part before it, which is another name than the profile gives.
  if (host.find('\0') != std::string::npos) return answer;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return answer;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      // The address is already in network byte order, so its bytes can be copied as they stand.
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

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addressError(hostport, kMissingPort);
  std::string_view host;
  // Where the search for stray brackets starts. A bracketed host moves both past its own pair;
  // otherwise the whole text is searched.
  size_t openFrom = 0, closeFrom = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addressError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addressError(hostport, kMissingPort);
    // The last colon must directly follow the bracket. In "[::1]:1:2" the bracket is at 4 and the
    // last colon at 7; the character at 5 is a colon, so there are too many. In "[::1]x:1" it is
    // "x", so the port counts as missing.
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
  // The port is not checked: it may be empty or not a number.
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string chooseAddress(const std::vector<AddressBytes>& answer) {
  for (const auto& a : answer) {
    if (a.size() == 4 || isMappedIPv4(a)) return addressText(a);
  }
  return answer.empty() ? "" : addressText(answer.front());
}

Result<std::string> resolveEndpoint(std::string_view endpoint) {
  auto parts = splitHostPort(endpoint);
  if (!parts) return std::unexpected(parts.error());
  auto& [host, port] = *parts;
  auto answer = lookup(host);
  if (answer.empty()) return fail("узел " + host + " не найден");
  std::string address = chooseAddress(answer);
  // An IPv4-mapped answer is already dotted text by now, so it gets no brackets.
  if (isIPv6Text(address)) return "[" + address + "]:" + port;
  return address + ":" + port;
}
