#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

/// A Base64 key of 32 bytes as 64 lower-case hex digits; "неверный ключ" otherwise.
Result<std::string> keyHex(std::string_view key);
