/*
 * Trims, splits, parses and lower-cases text given as string views. Trimming and splitting return
 * views into the caller's bytes, so that text must outlive the results. Unicode lower-casing
 * decodes one sequence at a time, maps the character and encodes it again, while bytes the decoder
 * refuses are copied unchanged. The only state kept between calls is the locale with the case
 * tables.
 */
#include "sys/strings.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>

namespace {

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool unicodeSpace(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of a white space character at the start of `s`, or 0.
size_t spaceAtFront(std::string_view s) {
  // Unsigned, because a plain char may be negative and would then never equal 0xC2.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (asciiSpace(b(0))) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  // The three-byte spaces start with E1, E2 or E3: U+1680 is E1 9A 80, U+3000 is E3 80 80.
  if (s.size() >= 3 && (b(0) == 0xE1 || b(0) == 0xE2 || b(0) == 0xE3) && (b(1) & 0xC0) == 0x80 &&
      (b(2) & 0xC0) == 0x80) {
    char32_t c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (unicodeSpace(c)) return 3;
  }
  return 0;
}

size_t spaceAtBack(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The match must fill the whole tail, so a character that merely ends in a space's last byte
    // stays: "à" is C3 A0, and neither A0 nor C3 A0 matches.
    size_t len = spaceAtFront(s.substr(s.size() - n));
    if (len == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    // Without a further separator `at` is npos and the piece is all that remains, so empty input
    // gives one empty piece.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && asciiSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !asciiSpace(s[i])) ++i;
    // After trailing white space `start` is already at the end, and no field is added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<long long> parseInt(std::string_view s) {
  // from_chars accepts a minus but no plus. The digit check keeps "+-7" from being read as -7 once
  // the plus is gone.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow sets `ec`; "4 2" stops at the space, before the end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || s.size() < length) return {0xFFFD, 1};
  // Keeps the lead byte's payload bits: for E2 the mask is 0x7F >> 3 = 0x0F, which leaves 2.
  char32_t c = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b(i) & 0x3F);
  }
  // The least character for each length, against overlong forms: C0 AF decodes to 0x2F, below
  // 0x80.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  bool surrogate = c >= 0xD800 && c <= 0xDFFF;
  if (c < kLeast[length] || surrogate || c > 0x10FFFF) return {0xFFFD, 1};
  return {c, length};
}

void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// The C library's case tables for the whole of Unicode come with a UTF-8
// locale; the process itself stays in the "C" locale. Without one, only ASCII
// letters change.
char32_t lowerRune(char32_t c) {
  // Created once, on the first call, and never freed.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  if (utf8 == locale_t{}) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  // Only an estimate, as the length can change: the Kelvin sign's three bytes become one.
  out.reserve(s.size());
  while (!s.empty()) {
    auto [c, length] = decodeRune(s);
    // A genuine U+FFFD has length 3, so length 1 marks a refused byte.
    bool invalid = c == 0xFFFD && length == 1;
    if (invalid) {
      out += s[0];
    } else {
      appendRune(out, lowerRune(c));
    }
    s.remove_prefix(length);
  }
  return out;
}
