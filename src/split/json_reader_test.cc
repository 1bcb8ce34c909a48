/*
 * Tests the JSON reader by decoding small texts into a Doc and comparing the fields, the result
 * and, in places, the error message. Apart from the name-folding test, each test goes through
 * decode, which wires one target to each Doc field and hands the root to decodeJson. Tables of
 * cases carry a fault text that names what went wrong when a row fails. Doc's defaults matter: a
 * field still empty, false or 0 shows that nothing was written to it.
 */
#include "split/json_reader.h"

#include <gtest/gtest.h>

namespace {

// A document shaped like the ones the system reads: a list of strings, a list
// of objects, and scalars.
struct Item {
  std::string name;
};

struct Doc {
  std::vector<std::string> words;
  std::vector<Item> items;
  std::string text;
  bool flag = false;
  int64_t count = 0;
};

Result<> decode(std::string_view json, Doc& doc) {
  TextListTarget words(doc.words);
  // Starts without a destination; the items callback binds it to the current element's name before
  // the object is read. One name target and one object target thus serve the whole list.
  TextTarget name;
  ObjectTarget item({{"name", &name}});
  ListTarget<Item> items(doc.items, [&](Item& i) {
    name.bind(i.name);
    return &item;
  });
  TextTarget text(&doc.text);
  FlagTarget flag(doc.flag);
  IntegerTarget count(doc.count);
  // The root refers to the other targets by address, so they have to stay alive until decodeJson
  // returns; as locals of this function they do.
  ObjectTarget root(
      {{"words", &words}, {"items", &items}, {"text", &text}, {"flag", &flag}, {"count", &count}});
  return decodeJson(json, root);
}

TEST(JsonReader, FoldEqualsFollowsSimpleCaseFolding) {
  struct Case {
    const char* fault;
    std::string_view name;
    bool want;
  } cases[] = {
      {.fault = "exact name refused", .name = "domains", .want = true},
      {.fault = "upper case refused", .name = "DOMAINS", .want = true},
      {.fault = "long s not folded to s", .name = "domain\xC5\xBF", .want = true},
      {.fault = "prefix accepted", .name = "domain", .want = false},
      {.fault = "longer name accepted", .name = "domainss", .want = false},
      {.fault = "dotted capital I folded", .name = "doma\xC4\xB0ns", .want = false},
      {.fault = "replacement character matched", .name = "domain\xEF\xBF\xBD", .want = false},
  };
  for (const Case& c : cases) EXPECT_EQ(foldEquals(c.name, "domains"), c.want) << c.fault;
  // The literal is split because a hex escape takes every hex digit that follows: the "e" of "ey"
  // would otherwise become part of \xAA.
  EXPECT_TRUE(
      foldEquals("\xE2\x84\xAA"
                 "ey",
                 "key"))
      << "Kelvin sign not folded to k";
}

TEST(JsonReader, DecodesMembersByTheReadingRules) {
  struct Case {
    const char* fault;
    std::string_view json;
    std::vector<std::string> words;
    std::string text;
    // A row that leaves out an expected field gets an empty or zero value, so it also checks that
    // the input did not touch that field.
    int64_t count;
  } cases[] = {
      {.fault = "case-insensitive name missed",
       .json = R"({"WORDS":["a"],"Text":"t"})",
       .words = {"a"},
       .text = "t"},
      {.fault = "unknown member not skipped",
       .json = R"({"other":{"x":[1,{}]},"words":["a"]})",
       .words = {"a"}},
      {.fault = "later occurrence not over the earlier",
       .json = R"({"words":["a","b"],"words":["c"]})",
       .words = {"c"}},
      {.fault = "null list not emptied", .json = R"({"words":["a"],"words":null})", .words = {}},
      {.fault = "null text changed the earlier value",
       .json = R"({"text":"t","text":null})",
       .text = "t"},
      {.fault = "null element not empty text",
       .json = R"({"words":[null,"x"]})",
       .words = {"", "x"}},
      {.fault = "escape not decoded",
       .json = R"({"t\u0065xt":"\u00e4\ud83d\ude00"})",
       .text = "\xC3\xA4\xF0\x9F\x98\x80"},
      {.fault = "invalid UTF-8 not replaced byte by byte",
       .json = "{\"text\":\"a\xFF\xC3(\"}",
       .text = "a\xEF\xBF\xBD\xEF\xBF\xBD("},
      {.fault = "lone surrogate escape refused",
       .json = R"({"text":"\ud800x\udc00\ud800\ud800\udc00"})",
       .text = "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {.fault = "integer lost", .json = R"({"count":-42})", .count = -42},
      {.fault = "white space around the value refused", .json = " \n{}\t\r\n", .words = {}},
  };
  for (const Case& c : cases) {
    Doc doc;
    // The second decode runs only when the first has failed, to fetch the message.
    ASSERT_TRUE(decode(c.json, doc)) << c.fault << ": " << decode(c.json, doc).error().message;
    EXPECT_EQ(doc.words, c.words) << c.fault;
    EXPECT_EQ(doc.text, c.text) << c.fault;
    EXPECT_EQ(doc.count, c.count) << c.fault;
  }
}

TEST(JsonReader, RefusesWhatDoesNotFit) {
  struct Case {
    const char* fault;
    // Owns its bytes, since the NUL rows build a temporary string with an explicit length. Without
    // the length, "{}\0x" would end at the NUL and be read as a plain {}.
    std::string json;
  } cases[] = {
      {.fault = "empty text accepted", .json = ""},
      {.fault = "second value accepted", .json = "{} {}"},
      {.fault = "trailing garbage accepted", .json = "{}x"},
      {.fault = "byte order mark accepted", .json = "\xEF\xBB\xBF{}"},
      {.fault = "comment accepted", .json = "{} // x"},
      {.fault = "number as text accepted", .json = R"({"text":5})"},
      {.fault = "string as list accepted", .json = R"({"words":"a"})"},
      {.fault = "number in list accepted", .json = R"({"words":["a",1]})"},
      {.fault = "array as object element accepted", .json = R"({"items":[[]]})"},
      {.fault = "array as name accepted", .json = R"({"items":[{"name":[]}]})"},
      {.fault = "earlier bad occurrence forgotten", .json = R"({"words":5,"words":[]})"},
      {.fault = "fraction as integer accepted", .json = R"({"count":1.5})"},
      {.fault = "exponent as integer accepted", .json = R"({"count":1e2})"},
      {.fault = "integer beyond 64 bits accepted", .json = R"({"count":9223372036854775808})"},
      {.fault = "string as flag accepted", .json = R"({"flag":"true"})"},
      {.fault = "array at the top accepted", .json = "[]"},
      {.fault = "raw control character accepted", .json = "{\"text\":\"a\nb\"}"},
      {.fault = "text after a NUL byte passed over", .json = std::string("{}\0x", 4)},
      {.fault = "NUL byte taken for white space", .json = std::string("{ \0 }", 5)},
      {.fault = "NUL byte inside a string accepted", .json = std::string("{\"text\":\"a\0\"}", 13)},
  };
  for (const Case& c : cases) {
    Doc doc;
    EXPECT_FALSE(decode(c.json, doc)) << c.fault;
  }
}

// The members before the cut are complete and would fit, yet none may reach the Doc.
TEST(JsonReader, SyntaxErrorLeavesTargetsAlone) {
  Doc doc;
  auto done = decode(R"({"text":"t","words":["a"],)", doc);
  ASSERT_FALSE(done);
  EXPECT_EQ(doc.text, "");
  EXPECT_TRUE(doc.words.empty());
  EXPECT_EQ(done.error().message.find("[json.exception"), std::string::npos);
}

// The flag comes after the bad count, so reading must go on past a type error and still report it.
TEST(JsonReader, TypeErrorKeepsWhatFits) {
  Doc doc;
  auto done = decode(R"({"text":"t","count":"x","flag":true})", doc);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "cannot read string as integer at .count");
  EXPECT_EQ(doc.text, "t");
  EXPECT_TRUE(doc.flag);
}

TEST(JsonReader, NulByteNamesItsPlace) {
  Doc doc;
  auto done = decode(std::string("{\n \"text\": \"t\"}\0garbage", 23), doc);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "invalid character U+0000 at line 2, column 14");
  EXPECT_EQ(doc.text, "");
}

TEST(JsonReader, TopLevelNullIsNoError) {
  Doc doc;
  EXPECT_TRUE(decode("null", doc));
}

// A reader that recursed once per level could run out of stack here. The nesting is tried under a
// skipped member, inside a list of strings, at the top, and never closed.
TEST(JsonReader, DeepNestingNeedsNoStack) {
  const size_t depth = 100000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  Doc doc;
  EXPECT_TRUE(decode(R"({"other":)" + deep + R"(,"words":["a"]})", doc));
  EXPECT_EQ(doc.words, std::vector<std::string>{"a"});
  EXPECT_FALSE(decode(R"({"words":)" + deep + "}", doc));
  EXPECT_FALSE(decode(deep, doc));
  EXPECT_FALSE(decode(std::string(depth, '['), doc));
}

}  // namespace
