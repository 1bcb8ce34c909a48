#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Removes Unicode white space at both ends (ASCII blanks and controls
/// \t \n \v \f \r, U+0085, U+00A0 and the other Unicode space characters).
std::string_view trimSpace(std::string_view s);

/// Splits at every `sep`; empty pieces stay, so "a,,b" gives three pieces.
std::vector<std::string_view> splitAll(std::string_view s, char sep);

/// Splits at runs of ASCII white space; no empty fields.
std::vector<std::string_view> fields(std::string_view s);

/// ASCII lower case; other bytes stay as they are.
std::string lowerAscii(std::string_view s);

/// A decimal integer with an optional sign and nothing else, or nothing.
std::optional<long long> parseInt(std::string_view s);
