#include "split/list_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "testing/test_support.h"

namespace {

const char* kNotRegular = "список исключений — не обычный файл";
const char* kWritable = "список исключений доступен на запись чужим";

// Between the check by name and the open, the owner of the file can put
// something else in its place. Each case does that to a checked file.
TEST(ListFile, OpenRefusesAFileSwappedAfterTheCheck) {
  struct Case {
    const char* fault;
    std::function<void(const TempDir&, const std::string&)> swap;
    const char* want;
  } cases[] = {
      {.fault = "symbolic link followed",
       .swap =
           [](const TempDir& dir, const std::string& path) {
             std::string other = writeWithMode(dir, "other.json", "{}", 0644);
             ::unlink(path.c_str());
             ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
           },
       .want = kNotRegular},
      {.fault = "pipe opened or waited on",
       .swap =
           [](const TempDir&, const std::string& path) {
             ::unlink(path.c_str());
             ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
           },
       .want = kNotRegular},
      {.fault = "device opened as the list",
       .swap =
           [](const TempDir&, const std::string& path) {
             ::unlink(path.c_str());
             ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
           },
       .want = kNotRegular},
      {.fault = "other regular file taken for the checked one",
       .swap =
           [](const TempDir& dir, const std::string& path) {
             std::string other = writeWithMode(dir, "other.json", "{}", 0644);
             ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
           },
       .want = kNotRegular},
      {.fault = "permissions not checked again",
       .swap = [](const TempDir&, const std::string& path) { ::chmod(path.c_str(), 0666); },
       .want = kWritable},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = writeWithMode(dir, "list.json", "{}", 0644);
    struct stat checked;
    ASSERT_EQ(::lstat(path.c_str(), &checked), 0);
    c.swap(dir, path);
    auto opened = openChecked(path, checked);
    ASSERT_FALSE(opened) << c.fault;
    EXPECT_EQ(opened.error().message, c.want) << c.fault;
  }
}

TEST(ListFile, OwnerComesFromTheOpenedFile) {
  TempDir dir;
  std::string path = writeWithMode(dir, "list.json", "{}", 0644);
  struct stat checked;
  ASSERT_EQ(::lstat(path.c_str(), &checked), 0);
  ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
  auto opened = openChecked(path, checked);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->uid, 1000);
}

TEST(ListFile, ReadsTheWholeContent) {
  TempDir dir;
  auto list = readListFile(writeWithMode(dir, "list.json", "{\"domains\":[]}\n", 0600));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->content, "{\"domains\":[]}\n");
  EXPECT_EQ(list->uid, 0);
}

}  // namespace
