// A stand-in application for capture scenarios. Copied under the name that
// the exclusion list names, it connects as the very first thing it does and
// prints the source address that the peer's echo service saw; then it can
// stay alive and keep a child running sleep, to be watched in its cgroup.
//
//   app [--after MS] ADDRESS:PORT|[ADDRESS6]:PORT [SECONDS_TO_STAY [CHILD_SECONDS]]
//   app - SECONDS_TO_STAY              (no connection)
//
// --after waits MS milliseconds before the first connection, as a program
// does that loads and starts up before it goes online. Without it the
// connection races the watcher's capture on exec, which the capture
// benchmark measures; a scenario that checks where the connection went
// gives the watcher that time, far less than the 3-second scan.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "socket_address.h"

namespace {

std::string firstConnection(const std::string& target) {
  sockaddr_storage addr{};
  socklen_t length = socketAddress(target, addr);
  int fd = socket(addr.ss_family, SOCK_STREAM, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) return "unreachable";
  char line[64] = {};
  ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  std::string seen(line, n > 0 ? static_cast<size_t>(n) : 0);
  while (!seen.empty() && seen.back() == '\n') seen.pop_back();
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--after") {
    long ms = std::atol(argv[2]);
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) return 2;
  if (std::string(argv[1]) != "-") std::printf("%s\n", firstConnection(argv[1]).c_str());
  std::fflush(stdout);
  // The child runs another program, so only its ancestry ties it to the app.
  if (argc > 3 && fork() == 0) execl("/bin/sleep", "sleep", argv[3], static_cast<char*>(nullptr));
  if (argc > 2) sleep(static_cast<unsigned>(std::atoi(argv[2])));
  return 0;
}
