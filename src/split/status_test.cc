/*
 * Pins the status format from both sides: the exact JSON text that encoding gives, and how
 * tolerant decoding is of its input. Most tests work on strings in memory; the last two go through
 * a temporary directory to check how the status file is replaced. Expected texts are written out
 * in full where field order and escaping matter, since reading back alone would not notice a
 * change that encoder and decoder share.
 */
#include "split/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/test_support.h"

namespace {

TEST(Status, EncodesCompactInFieldOrder) {
  splitState state{
      .PID = 0, .Apps = true, .Procs = 0, .Addrs = 3, .Error = "", .At = 1700000000123};
  EXPECT_EQ(encodeState(state),
            R"({"pid":0,"apps":true,"procs":0,"addrs":3,"error":"","at":1700000000123})");
  // Apps turns false and the zero fields get values, so a field stuck at one value fails in one of
  // the two states; At at -1 shows that the sign is kept.
  state = {.PID = 42, .Apps = false, .Procs = 7, .Addrs = 0, .Error = "apps-unsupported", .At = -1};
  EXPECT_EQ(encodeState(state),
            R"({"pid":42,"apps":false,"procs":7,"addrs":0,"error":"apps-unsupported","at":-1})");
}

TEST(Status, EscapesTheErrorText) {
  struct Case {
    const char* fault;
    std::string error;
    std::string want;
  } cases[] = {
      {.fault = "markup characters written plainly",
       .error = "<a>&",
       .want = R"("\u003ca\u003e\u0026")"},
      {.fault = "quote or backslash not escaped", .error = "a\"b\\", .want = R"("a\"b\\")"},
      {.fault = "control characters written plainly",
       .error = "a\nb\tc\x01",
       .want = R"("a\nb\tc\u0001")"},
      {.fault = "line separators written plainly",
       .error = "\xE2\x80\xA8\xE2\x80\xA9",
       .want = R"("\u2028\u2029")"},
      {.fault = "invalid UTF-8 passed on", .error = "a\xFF", .want = R"("a\ufffd")"},
      {.fault = "other Unicode escaped", .error = "ошибка", .want = "\"ошибка\""},
  };
  for (const Case& c : cases) {
    std::string json = encodeState({.Error = c.error});
    // The error field is neither first nor last, so the commas on both sides pin its whole value:
    // extra text before the closing quote would not match.
    EXPECT_NE(json.find(",\"error\":" + c.want + ","), std::string::npos)
        << c.fault << ": " << json;
  }
}

TEST(Status, ReadsBackWhatItWrites) {
  // Each member differs from its default, so one that the reader skipped would show.
  splitState written{.PID = 9, .Apps = true, .Procs = 2, .Addrs = 5, .Error = "<x>", .At = 77};
  splitState read;
  ASSERT_TRUE(readState(encodeState(written), read));
  EXPECT_EQ(encodeState(read), encodeState(written));
}

TEST(Status, ReadsPermissively) {
  splitState state;
  // Names match in any letter case, an unknown member is skipped, and null is no error but leaves
  // PID at 0.
  ASSERT_TRUE(
      readState(R"({"APPS":true,"Error":"apps-unsupported","extra":[1],"pid":null})", state));
  EXPECT_TRUE(state.Apps);
  EXPECT_EQ(state.Error, "apps-unsupported");
  EXPECT_EQ(state.PID, 0);
}

TEST(Status, WrongTypeKeepsTheOtherMembers) {
  splitState state;
  // The bad member comes first, so the two after it prove that decoding went on.
  EXPECT_FALSE(readState(R"({"pid":"x","apps":true,"error":"nft-failed"})", state));
  EXPECT_TRUE(state.Apps);
  EXPECT_EQ(state.Error, "nft-failed");
}

TEST(Status, SyntaxErrorChangesNothing) {
  // Apps starts true and the broken text says false before it ends; a reader that stored members
  // as it went would leave false.
  splitState state{.Apps = true};
  EXPECT_FALSE(readState(R"({"apps":false,)", state));
  EXPECT_TRUE(state.Apps);
}

TEST(Status, WriteStampsTheTimeAndReplacesTheFile) {
  TempDir dir;
  std::string file = dir.file("split.json");
  // The old mode is 0600, so finding 0644 below shows that it was not carried over.
  writeWithMode(dir, "split.json", "old", 0600);
  auto before = std::chrono::system_clock::now();
  writeState({.Addrs = 3, .At = 5}, file);
  auto after = std::chrono::system_clock::now();
  splitState read;
  ASSERT_TRUE(readState(*readFile(file), read));
  // Both bounds are cut to whole milliseconds like the stamp; a finer lower bound could exceed a
  // stamp taken within the same millisecond.
  auto millis = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(read.At, millis(before));
  EXPECT_LE(read.At, millis(after));
  EXPECT_EQ(read.Addrs, 3);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(file + ".new"));
}

TEST(Status, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  std::string file = dir.file("split.json");
  writeWithMode(dir, "split.json", "old", 0644);
  // The file put inside keeps a plain remove from clearing this directory out of the way.
  std::filesystem::create_directory(file + ".new/");
  writeWithMode(dir, "split.json.new/blocker", "", 0644);  // the temporary name cannot be made
  writeState({}, file);
  EXPECT_EQ(*readFile(file), "old");
}

}  // namespace
