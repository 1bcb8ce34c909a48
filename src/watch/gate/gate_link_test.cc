#include "watch/gate/gate_link.h"

#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sys/strings.h"
#include "testing/fakes.h"

namespace {

// A stand-in gate that writes the inode of each file it is told to mark,
// one a line, and answers a sync once it has written the marks before it.
std::string recordingGate(const TempDir& dir, const std::string& marks) {
  return writeWithMode(dir, "gate", R"(#!/usr/bin/python3
import array, os, socket, struct
link = socket.socket(fileno=0)
link.send(struct.pack("=IiI4xq", 1, 0, 0, 0))
out = open(")" + marks + R"(", "a")
while True:
    message, extra, _, _ = link.recvmsg(24, socket.CMSG_SPACE(4))
    if not message:
        break
    kind, value = struct.unpack("=Ii", message[:8])
    for level, type, data in extra:
        if level == socket.SOL_SOCKET and type == socket.SCM_RIGHTS:
            fd = array.array("i", data[:4])[0]
            if kind == 3:
                out.write("%d\n" % os.fstat(fd).st_ino)
                out.flush()
            os.close(fd)
    if kind == 9:
        link.send(struct.pack("=IiI4xq", 10, value, 0, 0))
)", 0755);
}

// Serves the link until the gate holds every mark sent to it.
bool settle(GateLink& link, FakeSystem& fake) {
  link.keepUp(fake.now());
  for (int turn = 0; turn < 100 && !link.settled(); ++turn) {
    pollfd p{.fd = link.fd(), .events = POLLIN};
    if (::poll(&p, 1, 100) < 0) return false;
    (void)link.receive(16);
  }
  return link.settled() && link.fd() >= 0;
}

std::string inodeOf(const std::string& path) {
  struct stat file{};
  return ::stat(path.c_str(), &file) == 0 ? std::to_string(file.st_ino) : "none";
}

}  // namespace

// As the list loads, the files it names by path are marked, and the files of
// the names it lists in the standard program directories, so that even the
// first start of each is held; never a protected name's file or a loader.
TEST(GateLink, MarksListedPathsAndListedNamesInTheProgramDirectories) {
  struct Case {
    const char* fault;
    const char* path;  // where the file lies on the host
    bool wantMarked;
  };
  const Case cases[] = {
      {"a listed path left unheld", "/opt/app/bin/app", true},
      {"a listed name in /usr/bin left unheld", "/usr/bin/firefox", true},
      {"a listed name in /snap/bin left unheld", "/snap/bin/chromium", true},
      {"a listed name in /usr/local/games left unheld", "/usr/local/games/nethack", true},
      {"a listed name outside the program directories held", "/opt/firefox/firefox", false},
      {"a protected name held", "/usr/sbin/sshd", false},
      {"a program interpreter held", "/usr/bin/ld.so", false},
  };
  TempDir dir;
  std::string marks = dir.file("marks");
  FakeSystem fake;
  fake.loaders = {"/usr/bin/ld.so"};
  for (const Case& c : cases) {
    std::string name = "file" + std::to_string(fake.programFiles.size());
    fake.programFiles[c.path] = writeWithMode(dir, name, "x", 0755);
  }
  splitRules rules{.names = {"firefox", "chromium", "nethack", "sshd", "ld.so"},
                   .paths = {"/opt/app/bin/app"}, .uid = 1000};
  GateLink link(recordingGate(dir, marks), fake, fake);
  link.owner(1000);
  link.useList(rules);
  ASSERT_TRUE(settle(link, fake));
  std::string text = readFile(marks).value_or("");
  std::set<std::string> marked;
  for (std::string_view line : splitAll(text, '\n'))
    if (!line.empty()) marked.insert(std::string(line));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(marked.contains(inodeOf(fake.programFiles[c.path])), c.wantMarked);
  }
}
