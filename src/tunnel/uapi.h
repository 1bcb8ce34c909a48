#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "sys/error.h"
#include "sys/names.h"
#include "tunnel/core.h"
#include "tunnel/profile.h"

/// Keys and endpoint, converted before anything is sent.
struct PeerSettings {
  std::string privateKey;    ///< hex
  std::string publicKey;     ///< hex
  std::string presharedKey;  ///< hex, empty when none
  std::string endpoint;      ///< resolved
};

/// The "set=1" request in its fixed line order, ending with an empty line.
std::string buildRequest(const profile& p, const PeerSettings& settings);

/// Timing of the control socket: attempts, the pause between them (the wait
/// for the socket lasts attempts × pause), one attempt's limit, the exchange limit.
struct UapiTiming {
  int attempts = 50;
  std::chrono::milliseconds pause{100};
  std::chrono::milliseconds attempt{250};
  std::chrono::milliseconds exchange{5000};
};

/// Sends `request` to the core and gives back the lines before its first empty line.
Result<std::string> uapi(const std::string& request, const std::string& socketPath = kUapiSocket,
                         const UapiTiming& timing = {});

/// Converts the profile, sends it to the core and checks its answer for
/// "errno=0". The endpoint is looked up here unless `endpoint` gives it
/// already resolved.
Result<> configure(const profile& p, const std::string& socketPath = kUapiSocket,
                   const UapiTiming& timing = {},
                   const std::optional<std::string>& endpoint = std::nullopt);
