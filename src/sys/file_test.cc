#include "sys/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace {

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(File, NewFilesGetTheirModeWhateverTheUmask) {
  TempDir dir;
  mode_t old = ::umask(077);
  ASSERT_TRUE(writeFile(dir.file("status"), "x", 0644));
  ASSERT_TRUE(replaceFile(dir.file("json"), dir.file("json.new"), "y", 0644));
  ::umask(old);
  EXPECT_EQ(modeOf(dir.file("status")), 0644u);
  EXPECT_EQ(modeOf(dir.file("json")), 0644u);
}

TEST(File, AnExistingFileKeepsItsModeAndLosesItsContent) {
  TempDir dir;
  std::string path = dir.write("resolv.conf", "nameserver 192.0.2.1\nsearch example\n");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(writeFile(path, "short\n", 0644));
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(*readFile(path), "short\n");
}

TEST(File, ReplaceLeavesNoTemporaryBehind) {
  TempDir dir;
  ASSERT_TRUE(replaceFile(dir.file("a"), dir.file("a.new"), "whole", 0600));
  EXPECT_EQ(*readFile(dir.file("a")), "whole");
  EXPECT_FALSE(readFile(dir.file("a.new")));
}

TEST(File, ReadErrorNamesOperationAndPath) {
  auto missing = readFile("/nonexistent/korvelin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open /nonexistent/korvelin: No such file or directory");
}

TEST(File, AFileLargerThanTheAddressSpaceIsAReadError) {
  // Sparse, so it costs nothing; 1 PiB is past what any process can map, so
  // no setting of memory overcommitment lets the read go ahead.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer ends the process on a request this large";
#endif
  char pattern[] = "/dev/shm/korvelin-test-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm";
  std::string path = pattern;
  bool sized = ::ftruncate(fd, off_t{1} << 50) == 0;
  ::close(fd);
  if (!sized) {
    ::unlink(path.c_str());
    GTEST_SKIP() << "the file system holds no file of 1 PiB";
  }
  auto huge = readFile(path);
  ::unlink(path.c_str());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "read " + path + ": Cannot allocate memory");
}
