#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/error.h"

/// Host and port of "host:port" or "[v6]:port", with the splitter's error texts.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

/// One looked-up address: 4 bytes (IPv4) or 16 bytes (IPv6).
using AddressBytes = std::vector<unsigned char>;

/// The address to use of a lookup's answer, as text: the first IPv4 (or
/// IPv4-mapped) one in dotted form, else the first one in IPv6 text form.
std::string chooseAddress(const std::vector<AddressBytes>& answer);

/// The endpoint as numeric address and port, looked up with the host's resolver.
Result<std::string> resolveEndpoint(std::string_view endpoint);
