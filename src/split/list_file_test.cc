#include "split/list_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "sys/file.h"

#include "testing/test_support.h"

namespace {

const char* kNotRegular = "список исключений — не обычный файл";
const char* kWritable = "список исключений доступен на запись чужим";
const char* kTooLarge = "список исключений больше 1 МиБ";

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

// A list of `size` bytes that reads as valid JSON whatever its size:
// padding does not make a list unreadable, only too large.
std::string paddedList(const TempDir& dir, off_t size, bool sparse) {
  std::string path = writeWithMode(dir, "list.json", "{}", 0644);
  if (sparse) {
    EXPECT_EQ(::truncate(path.c_str(), size), 0);  // zeros that take no disk
  } else {
    std::string pad(static_cast<size_t>(size) - 2, ' ');
    (void)writeFile(path, "{}" + pad, 0644);
  }
  return path;
}

TEST(ListFile, RefusesAListOverOneMebibyte) {
  constexpr off_t kLimit = off_t{1} << 20;
  struct Case {
    const char* fault;
    off_t size;
    bool sparse;
    const char* want;  ///< the refusal; nullptr when the list is read
  } cases[] = {
      {.fault = "a list of exactly 1 MiB refused", .size = kLimit, .sparse = false, .want = nullptr},
      {.fault = "one byte over read", .size = kLimit + 1, .sparse = false, .want = kTooLarge},
      {.fault = "a sparse 64 GiB file read into memory", .size = off_t{64} << 30, .sparse = true,
       .want = kTooLarge},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto list = readListFile(paddedList(dir, c.size, c.sparse));
    if (c.want == nullptr) {
      ASSERT_TRUE(list) << c.fault << ": " << list.error().message;
      EXPECT_EQ(list->content.size(), static_cast<size_t>(c.size)) << c.fault;
    } else {
      ASSERT_FALSE(list) << c.fault;
      EXPECT_EQ(list.error().message, c.want) << c.fault;
    }
  }
}

// A file can hold more than its size says while it is read: the read itself
// stops past the limit. /proc/kallsyms is a regular file, root's, mode 0444,
// of size 0, and holds megabytes.
TEST(ListFile, StopsReadingPastTheLimitWhateverTheSizeSaid) {
  constexpr char kProcFile[] = "/proc/kallsyms";
  struct stat st;
  if (::lstat(kProcFile, &st) != 0 || st.st_size != 0 || (st.st_mode & 022) != 0)
    GTEST_SKIP() << kProcFile << " is not here as expected";
  auto whole = readFile(kProcFile);
  if (!whole || whole->size() <= kMaxListBytes) GTEST_SKIP() << kProcFile << " is too small";
  auto list = readListFile(kProcFile);
  ASSERT_FALSE(list) << "a growing file read whole";
  EXPECT_EQ(list.error().message, kTooLarge);
}

}  // namespace
