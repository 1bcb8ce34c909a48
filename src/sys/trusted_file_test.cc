#include "sys/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace {

constexpr uid_t kUser = 1000;

/// A scratch tree that stands for "/": directories and files with the owner
/// and mode each case needs.
class Tree {
 public:
  Tree() {
    ::chmod(dir_.path().c_str(), 0755);
    root_ = Fd(::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  const Fd& root() const { return root_; }
  std::string real(const std::string& path) const { return dir_.path() + path; }
  void mkdir(const std::string& path, mode_t mode, uid_t owner = 0) const {
    ::mkdir(real(path).c_str(), mode);
    own(path, mode, owner);
  }
  void file(const std::string& path, mode_t mode, uid_t owner = 0) const {
    (void)writeFile(real(path), "#!/bin/sh\n", mode);
    own(path, mode, owner);
  }
  void fifo(const std::string& path) const { ::mkfifo(real(path).c_str(), 0644); }
  /// An absolute target names a file of the tree: the walk reads it from the tree's root.
  void link(const std::string& path, const std::string& target) const {
    ::symlink(target.c_str(), real(path).c_str());
  }

 private:
  void own(const std::string& path, mode_t mode, uid_t owner) const {
    ::chown(real(path).c_str(), owner, owner);
    ::chmod(real(path).c_str(), mode);
  }
  TempDir dir_;
  Fd root_;
};

void build(const Tree& t) {
  t.mkdir("/bin", 0755);
  t.file("/bin/korvelin-core", 0755);
  t.file("/bin/group-writable", 0775);
  t.file("/bin/world-writable", 0757);
  t.file("/bin/users-file", 0755, kUser);
  t.mkdir("/bin/subdir", 0755);
  t.fifo("/bin/fifo");
  t.mkdir("/home", 0755);
  t.mkdir("/home/user", 0755, kUser);
  t.file("/home/user/program", 0755, kUser);
  t.file("/home/user/roots-program", 0755);  // root's, in a directory the user may change
  t.mkdir("/tmp", 01777);
  t.file("/tmp/korvelin-core", 0755);
  t.mkdir("/group", 0775);
  t.file("/group/korvelin-core", 0755);
  // Links from a user's directory into a trusted one, and back.
  t.link("/home/user/korvelin-core", "/bin/korvelin-core");
  t.link("/bin/to-users-file", "/home/user/program");
  t.link("/bin/to-own-users-file", "users-file");
  t.link("/bin/relative", "../bin/./korvelin-core");
  t.link("/bin/to-home", "/home/user");
  t.link("/bin/absolute", "/bin/korvelin-core");
  t.link("/bin/loop", "loop");
  t.link("/bin/to-fifo", "fifo");
}

}  // namespace

TEST(TrustedFile, OnlyWhatRootAloneCanHavePlaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  Tree t;
  build(t);
  using F = Untrusted::Fault;
  struct Case {
    const char* name;
    const char* path;
    bool trusted;
    F fault = F::lookup;
    const char* where = "";
    int err = 0;
  } cases[] = {
      {"root's file in root's directories", "/bin/korvelin-core", true},
      {"a relative link within trusted directories", "/bin/relative", true},
      {"an absolute link walked from the root", "/bin/absolute", true},
      {".. is a step like any other", "/home/../bin/korvelin-core", true},
      {".. of the root stays there", "/../../bin/korvelin-core", true},
      {"a user's file", "/bin/users-file", false, F::owner, "/bin/users-file"},
      {"a group-writable file", "/bin/group-writable", false, F::writable, "/bin/group-writable"},
      {"a world-writable file", "/bin/world-writable", false, F::writable, "/bin/world-writable"},
      {"root's file in a user's directory", "/home/user/roots-program", false, F::owner, "/home/user"},
      {"a sticky world-writable directory", "/tmp/korvelin-core", false, F::writable, "/tmp"},
      {"a group-writable directory", "/group/korvelin-core", false, F::writable, "/group"},
      {"a link in a user's directory to a trusted file", "/home/user/korvelin-core", false, F::owner,
       "/home/user"},
      {"a link from a trusted place to a user's directory", "/bin/to-users-file", false, F::owner,
       "/home/user"},
      {"a link from a trusted place to a user's file", "/bin/to-own-users-file", false, F::owner,
       "/bin/users-file"},
      {"a linked directory of a user's on the way", "/bin/to-home/program", false, F::owner,
       "/home/user"},
      {"a directory", "/bin/subdir", false, F::notRegular, "/bin/subdir"},
      {"the root itself", "/", false, F::notRegular, "/"},
      {"a FIFO", "/bin/fifo", false, F::notRegular, "/bin/fifo"},
      {"a link to a FIFO", "/bin/to-fifo", false, F::notRegular, "/bin/fifo"},
      {"a missing file", "/bin/missing", false, F::lookup, "/bin/missing", ENOENT},
      {"a file as a directory", "/bin/korvelin-core/x", false, F::lookup, "/bin/korvelin-core",
       ENOTDIR},
      {"a link loop", "/bin/loop", false, F::lookup, "/bin/loop", ELOOP},
  };
  for (const auto& c : cases) {
    auto opened = openTrusted(c.path, t.root());
    ASSERT_EQ(static_cast<bool>(opened), c.trusted) << c.name;
    if (c.trusted) {
      struct stat got, want;
      ASSERT_EQ(::fstat(opened->get(), &got), 0) << c.name;
      ASSERT_EQ(::stat(t.real("/bin/korvelin-core").c_str(), &want), 0);
      EXPECT_EQ(got.st_ino, want.st_ino) << c.name;
      continue;
    }
    EXPECT_EQ(opened.error().fault, c.fault) << c.name;
    EXPECT_EQ(opened.error().where, c.where) << c.name;
    EXPECT_EQ(opened.error().err, c.err) << c.name;
  }
}

// The root stands for "/" and is checked like every other directory.
TEST(TrustedFile, TheRootIsCheckedToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  Tree t;
  build(t);
  ::chmod(t.real("").c_str(), 0775);
  auto opened = openTrusted("/bin/korvelin-core", t.root());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().fault, Untrusted::Fault::writable);
  EXPECT_EQ(opened.error().where, "/");
}
