#include "sys/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "testing/test_support.h"

using namespace std::chrono_literals;

namespace {

// A missing file gives 0, which no test here expects as a mode.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A missing file gives 0.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(File, NewFilesGetTheirModeWhateverTheUmask) {
  TempDir dir;
  // This umask would cut 0644 down to 0600 at open, so the expected mode appears only if it is set
  // again after the creation.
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
  // Shorter than the old content, so a missing truncation would leave a tail of it behind.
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

// The old file is never written: a reader that holds it open, like a crash
// at any point, sees the old content whole.
TEST(File, RewriteReplacesTheFileWithANewOne) {
  TempDir dir;
  std::string path = dir.write("resolv.conf", "nameserver 192.0.2.1\noptions edns0\n");
  ::chmod(path.c_str(), 0640);
  ino_t before = inodeOf(path);
  // The mode passed differs from the 0640 of the file, which shows that the existing one wins.
  ASSERT_TRUE(rewriteFile(path, "nameserver 203.0.113.53\n", 0644));
  EXPECT_EQ(*readFile(path), "nameserver 203.0.113.53\n");
  // The old file still exists while the temporary is made, so the two cannot share an inode
  // number.
  EXPECT_NE(inodeOf(path), before) << "written in place";
  EXPECT_EQ(modeOf(path), 0640u) << "mode not kept";
  EXPECT_FALSE(readFile(rewriteTemp(path))) << "temporary left";
  EXPECT_EQ(rewriteTemp(path), dir.file(".resolv.conf.korvelin-new"));
}

TEST(File, RewriteKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file away";
  TempDir dir;
  std::string path = dir.write("resolv.conf", "old\n");
  // IDs unlike those of the running root, so a new file that merely kept its creator's owner would
  // fail.
  ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  ASSERT_TRUE(rewriteFile(path, "new\n", 0644));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
}

TEST(File, RewriteLeavesLinksAndReplacesWhatTheyName) {
  // In the second case resolv.conf leads to hop and hop to real/resolv.conf. The last file must
  // change while the first link still reads "hop".
  struct Case {
    const char* fault;
    std::string link;    // where the link points, relative to the directory
    std::string target;  // the file finally named
  } cases[] = {
      {.fault = "relative link replaced", .link = "real/resolv.conf", .target = "real/resolv.conf"},
      {.fault = "link to a link replaced", .link = "hop", .target = "real/resolv.conf"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    dir.write("real/resolv.conf", "old\n");
    std::filesystem::create_symlink("real/resolv.conf", dir.file("hop"));
    std::filesystem::create_symlink(c.link, dir.file("resolv.conf"));
    ASSERT_TRUE(rewriteFile(dir.file("resolv.conf"), "new\n", 0644)) << c.fault;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("resolv.conf"))) << c.fault;
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("resolv.conf")), c.link) << c.fault;
    EXPECT_EQ(*readFile(dir.file(c.target)), "new\n") << c.fault;
    // The temporary lies beside the final file, not beside the link, so the rename stays within
    // one directory.
    EXPECT_EQ(rewriteTemp(dir.file("resolv.conf")), dir.file("real/.resolv.conf.korvelin-new"));
  }
}

TEST(File, RewriteCreatesAMissingFileWithItsMode) {
  TempDir dir;
  // The temporary is opened with 0600 and gets its mode by fchmod, which the umask does not touch.
  mode_t old = ::umask(077);
  ASSERT_TRUE(rewriteFile(dir.file("resolv.conf"), "new\n", 0644));
  ::umask(old);
  EXPECT_EQ(modeOf(dir.file("resolv.conf")), 0644u);
}

TEST(File, RewriteOfALinkToNothingFailsAndCreatesNothing) {
  TempDir dir;
  // The link itself exists though its target does not, so finalTarget reports an error instead of
  // taking the path as a new file.
  std::filesystem::create_symlink("gone/resolv.conf", dir.file("resolv.conf"));
  EXPECT_FALSE(rewriteFile(dir.file("resolv.conf"), "new\n", 0644));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("resolv.conf")));
}

TEST(File, OnlyAPlaceThatTakesNoNewFileFallsBackToWritingInPlace) {
  // A full disk, a spent quota or an I/O error must not lead to writing in place: that truncates
  // the old content first and could then fail for the same reason, leaving neither version.
  struct Case {
    int err;
    bool want;
  } cases[] = {
      {EBUSY, true},  {EXDEV, true},   {EROFS, true},  {EACCES, true},
      {EPERM, true},  {ENOSPC, false}, {EDQUOT, false}, {EIO, false},
  };
  for (const Case& c : cases) EXPECT_EQ(cannotReplace(c.err), c.want) << strerrorname_np(c.err);
}

// A directory that takes no new file, for an unprivileged user: the file in
// it can still be written.
TEST(File, RewriteWritesInPlaceWhereNoNewFileCanBeMade) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  TempDir dir;
  std::filesystem::create_directory(dir.file("closed"));
  std::string path = dir.write("closed/resolv.conf", "old\n");
  ino_t before = inodeOf(path);
  ::chmod(dir.file("closed").c_str(), 0555);
  // Making the temporary fails with EACCES, which cannotReplace accepts, so writeFile truncates
  // and fills the old file.
  auto done = rewriteFile(path, "new\n", 0644);
  ::chmod(dir.file("closed").c_str(), 0755);
  // Checked after the directory mode is restored, because a failed ASSERT leaves the test at once.
  ASSERT_TRUE(done);
  EXPECT_EQ(*readFile(path), "new\n");
  EXPECT_EQ(inodeOf(path), before);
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
  // An array and not a pointer to a literal, since mkstemp writes the chosen name into it.
  char pattern[] = "/dev/shm/korvelin-test-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm";
  std::string path = pattern;
  // 1 << 50 bytes is 1 PiB.
  bool sized = ::ftruncate(fd, off_t{1} << 50) == 0;
  ::close(fd);
  if (!sized) {
    ::unlink(path.c_str());
    GTEST_SKIP() << "the file system holds no file of 1 PiB";
  }
  // readAll reserves the size that fstat reports; the allocation throws std::bad_alloc, which
  // becomes ENOMEM before a byte is read.
  auto huge = readFile(path);
  ::unlink(path.c_str());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "read " + path + ": Cannot allocate memory");
}

// A second taker waits for the first; and it holds the file that is at the
// path, not the one the first removed on its way out, or a third taker would
// find the path free while it holds the lock.
TEST(FileLock, TakersWaitForTheHolderAndNoneIsLeftOnceAllAreDone) {
  TempDir dir;
  std::string path = dir.file("lock");
  std::atomic<int> step{0};
  auto first = std::make_unique<FileLock>(FileLock::take(path));
  ASSERT_TRUE(*first);
  std::thread second([&] {
    FileLock held = FileLock::take(path);
    step = 1;
    while (step != 2) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(held);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(step, 0) << "the second taker went on while the first held the lock";
  first.reset();
  while (step != 1) std::this_thread::sleep_for(1ms);
  EXPECT_NE(inodeOf(path), 0u) << "the second holds a file no longer at the path";
  std::atomic<bool> third{false};
  std::thread late([&] {
    FileLock held = FileLock::take(path);
    third = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third) << "a third taker went on while the second held the lock";
  step = 2;
  second.join();
  late.join();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// What a holder killed with the lock leaves is taken at once, and goes.
TEST(FileLock, TheFileOfADeadHolderIsTakenAndRemoved) {
  TempDir dir;
  std::string path = dir.write("lock", "");
  {
    FileLock held = FileLock::take(path);
    EXPECT_TRUE(held);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileLock, WhereNoFileCanBeMadeItHoldsNothing) {
  TempDir dir;
  EXPECT_FALSE(FileLock::take(dir.file("missing/lock")));
}
