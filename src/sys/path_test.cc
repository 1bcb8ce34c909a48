/*
 * Pins the path helpers to exact results for literal input; only the absolutePath test touches
 * process state, the working directory.
 */
#include "sys/path.h"

#include <gtest/gtest.h>

TEST(Path, CleanPathIsLexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/../b/p.conf", "/b/p.conf"},
      {"/usr/lib/firefox/../firefox//firefox", "/usr/lib/firefox/firefox"},
      {"//a///b/", "/a/b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"./x", "x"},
      {"", "."},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Path, AbsolutePathJoinsTheWorkingDirectory) {
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved and put back for whatever
  // test runs next. The checks in between use EXPECT, which lets a failed one still reach the
  // restoring chdir.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir("/tmp"), 0);
  EXPECT_EQ(absolutePath("./p.conf"), "/tmp/p.conf");
  EXPECT_EQ(absolutePath("../etc/x"), "/etc/x");
  EXPECT_EQ(absolutePath("/a/../b/p.conf"), "/b/p.conf");
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(Path, ParentAndBase) {
  EXPECT_EQ(parentPath("/a/b"), "/a");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(parentPath("a"), ".");
  EXPECT_EQ(baseName("/x/korvelin-core"), "korvelin-core");
  EXPECT_EQ(baseName("korvelin-core"), "korvelin-core");
}
