#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/error.h"
#include "tunnel/core.h"
#include "tunnel/profile.h"

/// A Base64 key of 32 bytes as 64 lower-case hex digits; "неверный ключ" otherwise.
Result<std::string> keyHex(std::string_view key);

/// Host and port of "host:port" or "[v6]:port", with the splitter's error texts.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

/// One looked-up address: 4 bytes (IPv4) or 16 bytes (IPv6).
using AddressBytes = std::vector<unsigned char>;

/// The address to use of a lookup's answer, as text: the first IPv4 (or
/// IPv4-mapped) one in dotted form, else the first one in IPv6 text form.
std::string chooseAddress(const std::vector<AddressBytes>& answer);

/// The endpoint as numeric address and port, looked up with the host's resolver.
Result<std::string> resolveEndpoint(std::string_view endpoint);

/// Keys and endpoint, converted before anything is sent.
struct PeerSettings {
  std::string privateKey;    ///< hex
  std::string publicKey;     ///< hex
  std::string presharedKey;  ///< hex, empty when none
  std::string endpoint;      ///< resolved
};

/// The "set=1" request in its fixed line order, ending with an empty line.
std::string buildRequest(const profile& p, const PeerSettings& settings);

/// Timing of the control socket: attempts, pause between them, one attempt's limit, exchange limit.
struct UapiTiming {
  int attempts = 50;
  std::chrono::milliseconds pause{100};
  std::chrono::milliseconds attempt{250};
  std::chrono::milliseconds exchange{5000};
};

/// Sends `request` to the core and gives back the lines before its first empty line.
Result<std::string> uapi(const std::string& request, const std::string& socketPath = kUapiSocket,
                         const UapiTiming& timing = {});

/// Converts the profile, sends it to the core and checks its answer for "errno=0".
Result<> configure(const profile& p, const std::string& socketPath = kUapiSocket,
                   const UapiTiming& timing = {});
