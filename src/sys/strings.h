#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

/// The character that the UTF-8 sequence at the start of `s` encodes, and the
/// sequence's length. A byte that starts no valid sequence (cut off, overlong,
/// a surrogate, beyond U+10FFFF) gives U+FFFD with length 1; empty input gives length 0.
std::pair<char32_t, size_t> decodeRune(std::string_view s);

/// Appends the UTF-8 encoding of `c`.
void appendRune(std::string& out, char32_t c);

/// Unicode lower case, character by character (the simple mapping, so the
/// Kelvin sign becomes "k"); bytes that are not valid UTF-8 stay as they are.
std::string lowerUnicode(std::string_view s);

/// A decimal integer with an optional sign and nothing else, or nothing.
std::optional<long long> parseInt(std::string_view s);
