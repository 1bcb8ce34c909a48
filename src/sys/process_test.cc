#include "sys/process.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "sys/file.h"
#include "testing/test_support.h"

// A program run from a descriptor keeps the command line it is given, and
// starts in the working directory and with the input it is given.
TEST(Process, ProgramFromADescriptor) {
  TempDir dir;
  Fd shell(::open("/bin/sh", O_PATH | O_CLOEXEC));
  std::string out = dir.file("out");
  std::string script = "echo \"$0 $(pwd) $(readlink /proc/self/fd/0)\" > " + out;
  auto child = Child::spawn({"/nowhere/korvelin-core", "-c", script},
                            {.program = shell.get(), .workDir = "/"});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(child->wait().success());
  auto text = readFile(out);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "/nowhere/korvelin-core / /dev/null\n");
}

// A failed exec is the start error, named by argument 0 as a search would name it.
TEST(Process, ProgramFromADescriptorThatCannotRun) {
  TempDir dir;
  std::string plain = writeWithMode(dir, "plain", "text", 0644);
  Fd file(::open(plain.c_str(), O_PATH | O_CLOEXEC));
  auto child = Child::spawn({"/x/korvelin-core", "korvelin"}, {.program = file.get()});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "exec /x/korvelin-core: Permission denied");
}

// The descriptor given as fd3 reaches the child as its descriptor 3, also
// when it is 3 already in the parent (a dup onto itself would keep its
// close-on-exec flag), and through both ways of starting.
TEST(Process, DescriptorThree) {
  struct Case {
    const char* fault;
    bool atThree;  // the parent's descriptor is 3 itself
    bool program;  // started from a descriptor (fork and execveat)
  };
  const Case cases[] = {
      {"descriptor 3 missing in a spawned child", false, false},
      {"descriptor 3 closed on exec when it was 3 already", true, false},
      {"descriptor 3 missing in a child started from a descriptor", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    std::string out = dir.file("out");
    // Above 3, or at 3 exactly when the case asks. Whatever this process
    // had at 3 (a test runner may pass one on) waits above 10 meanwhile.
    Fd opened(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(opened);
    Fd file(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 10));
    opened.reset();
    Fd aside;
    if (c.atThree) {
      if (::fcntl(3, F_GETFD) != -1) {
        aside.reset(::fcntl(3, F_DUPFD_CLOEXEC, 10));
        ASSERT_TRUE(aside);
      }
      ASSERT_EQ(::dup3(file.get(), 3, O_CLOEXEC), 3);
      file.reset(3);
    }
    Fd shell(::open("/bin/sh", O_PATH | O_CLOEXEC));
    SpawnOptions options{.fd3 = file.get()};
    if (c.program) options.program = shell.get();
    auto child = Child::spawn({"/bin/sh", "-c", "echo three >&3"}, options);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_TRUE(child->wait().success());
    EXPECT_EQ(readFile(out).value_or(""), "three\n");
    if (aside) {
      file.reset();
      ASSERT_EQ(::dup3(aside.get(), 3, 0), 3);
      aside.reset();
    }
  }
}
