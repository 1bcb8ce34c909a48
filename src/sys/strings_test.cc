/*
 * Checks the text helpers on edge cases written as raw UTF-8 bytes, so the expected results do not
 * depend on the source file's encoding. Most checks compare one call with a literal; the decoder's
 * cases sit in a table and run through one loop.
 */
#include "sys/strings.h"

#include <gtest/gtest.h>

TEST(Strings, TrimSpaceRemovesUnicodeBlanksAtBothEnds) {
  EXPECT_EQ(trimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // U+00A0, U+3000
  EXPECT_EQ(trimSpace("\xC3\xA4"), "\xC3\xA4");          // ä is no space
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(Strings, SplitAllKeepsEmptyPieces) {
  auto parts = splitAll("a,,b,", ',');
  // The separator at the end opens a fourth, empty piece.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1], "");
  EXPECT_EQ(parts[3], "");
}

TEST(Strings, ParseIntTakesOnlyWholeDecimalText) {
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("-7"), -7);
  EXPECT_EQ(parseInt("+7"), 7);
  EXPECT_EQ(parseInt("+-7"), std::nullopt);
  EXPECT_EQ(parseInt("4 2"), std::nullopt);
  EXPECT_EQ(parseInt(""), std::nullopt);
  // Parsing is decimal, so it reads the 0 and stops at the x.
  EXPECT_EQ(parseInt("0x10"), std::nullopt);
}

TEST(Strings, DecodeRuneRefusesWhatIsNoUtf8) {
  struct Case {
    // Printed when the case fails, so it names the mistake the decoder would have made.
    const char* fault;
    std::string_view bytes;
    char32_t rune;
    size_t length;
  } cases[] = {
      {.fault = "ASCII misread", .bytes = "a", .rune = 'a', .length = 1},
      {.fault = "four-byte sequence misread", .bytes = "\xF0\x9F\x98\x80", .rune = 0x1F600, .length = 4},
      {.fault = "real U+FFFD taken for an error", .bytes = "\xEF\xBF\xBD", .rune = 0xFFFD, .length = 3},
      {.fault = "overlong form accepted", .bytes = "\xC0\xAF", .rune = 0xFFFD, .length = 1},
      {.fault = "encoded surrogate accepted", .bytes = "\xED\xA0\x80", .rune = 0xFFFD, .length = 1},
      {.fault = "cut-off sequence accepted", .bytes = "\xE2\x82", .rune = 0xFFFD, .length = 1},
      {.fault = "lone continuation byte accepted", .bytes = "\x80", .rune = 0xFFFD, .length = 1},
      {.fault = "beyond U+10FFFF accepted", .bytes = "\xF4\x90\x80\x80", .rune = 0xFFFD, .length = 1},
  };
  for (const Case& c : cases) {
    auto [rune, length] = decodeRune(c.bytes);
    EXPECT_EQ(rune, c.rune) << c.fault;
    EXPECT_EQ(length, c.length) << c.fault;
  }
}

TEST(Strings, LowerUnicodeMapsEveryScript) {
  EXPECT_EQ(lowerUnicode("Example.COM"), "example.com");
  // This case and the next two need the C.UTF-8 locale; without it lowerRune gives characters
  // beyond ASCII back unchanged.
  EXPECT_EQ(lowerUnicode("M\xC3\x9CNCHEN"), "m\xC3\xBCnchen");         // Ü
  // The literal is split because \xAA would otherwise take the "e" as a further hex digit.
  EXPECT_EQ(lowerUnicode("\xE2\x84\xAA" "ey"), "key");                   // Kelvin sign
  EXPECT_EQ(lowerUnicode("\xD0\x94\xD0\x9E\xD0\x9C"), "\xD0\xB4\xD0\xBE\xD0\xBC");  // ДОМ
  EXPECT_EQ(lowerUnicode("A\xFF" "B"), "a\xFF" "b");                      // invalid byte kept
}
