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
