#include "tunnel/keys.h"

#include <cstdint>
#include <optional>

#include "sys/secret.h"
#include "sys/strings.h"

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with its "=" padding; nothing else is accepted.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Room for the whole result up front: a buffer left behind by growing would
  // keep part of a key in freed memory.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    std::string_view group = text.substr(i, 4);
    int pad = 0;
    if (i + 4 == text.size()) pad = group[3] != '=' ? 0 : group[2] == '=' ? 2 : 1;
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k < 4 - pad ? base64Value(group[k]) : 0;
      if (v < 0) {
        wipe(out);
        return std::nullopt;
      }
      bits = bits << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

}  // namespace

Result<std::string> keyHex(std::string_view key) {
  auto bytes = decodeBase64(trimSpace(key));
  if (!bytes || bytes->size() != 32) {
    if (bytes) wipe(*bytes);
    return fail("неверный ключ");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes->size() * 2);
  for (unsigned char b : *bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  wipe(*bytes);
  return hex;
}
