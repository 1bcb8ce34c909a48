/*
 * Feeds keyHex one valid key, bare and between blanks, and several malformed or wrongly sized
 * ones; every refusal must carry the same message.
 */
#include "tunnel/keys.h"

#include <gtest/gtest.h>

namespace {

// 32 bytes 0x00..0x1f and its hex form.
const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

}  // namespace

TEST(Keys, KeyHex) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {kKey, true},
      {std::string("  ") + kKey + "\t", true},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", false},      // padding missing
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false},     // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==", false}, // 34 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH=8=", false},     // "=" inside
      {"", false},
  };
  // The 31-byte case is well-formed Base64, 44 characters with two pads giving 33 - 2 bytes, so
  // only the size check refuses it.
  for (const auto& c : cases) {
    auto hex = keyHex(c.key);
    EXPECT_EQ(hex.has_value(), c.ok) << c.key;
    if (hex) {
      EXPECT_EQ(*hex, kKeyHex);
    } else {
      EXPECT_EQ(hex.error().message, "неверный ключ");
    }
  }
}
