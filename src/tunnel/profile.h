#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

/// A parsed tunnel profile. Values are kept as written; only presence is checked.
struct profile {
  std::string address;                      ///< first item of all Address lines
  std::string address6;                     ///< first IPv6 item of them, or empty
  std::vector<std::string> dns;             ///< every DNS item, in file order
  std::string mtu;                          ///< [Interface] MTU as written, or empty
  std::map<std::string, std::string> iface; ///< other [Interface] keys, lower-cased
  std::map<std::string, std::string> peer;  ///< [Peer] keys, lower-cased; all
                                            ///< AllowedIPs lines joined by ", "

  /// Wipes the private and pre-shared keys, whichever way the profile goes.
  ~profile();
};

/// Reads and checks the profile file at `path`: "профиль неполный" without an
/// address, a private key, the peer's public key or an allowed IP.
Result<profile> parseConfig(const std::string& path);

/// True when the peer takes all IPv4 traffic ("0.0.0.0/0" among the allowed IPs).
bool isFull(const profile& p);

/// True when the peer also takes all IPv6 traffic ("::/0" among the allowed IPs).
bool takesAllIPv6(const profile& p);

/// The trimmed, non-empty items of a comma-separated value.
std::vector<std::string> listItems(std::string_view value);

/// The value of `key` in `table`, empty when absent; a reference, so that
/// looking up a key makes no copy of it.
const std::string& valueOf(const std::map<std::string, std::string>& table,
                           const std::string& key);
