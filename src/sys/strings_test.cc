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
  EXPECT_EQ(parseInt("0x10"), std::nullopt);
}
