// A scripted tunnel core for failure scenarios. Started by the helper as
// `<dir>/korvelin-core korvelin`; its behaviour comes from the environment,
// which the helper passes on:
//   KORVELIN_FAKE_CORE  never | accept | reject | silent | mute | garbage | endless
//                       | crash (kills the helper that started it, then accepts)
//   KORVELIN_FAKE_CORE_LOG  file that receives every request (optional)
// In accept mode it also creates a persistent TUN link `korvelin`, so that the rest of
// the bring-up has an interface to program.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char* kSocket = "/var/run/amneziawg/korvelin.sock";

void say(int fd, const std::string& text) {
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
}

std::string readRequest(int fd) {
  std::string request;
  char c;
  while (request.find("\n\n") == std::string::npos && read(fd, &c, 1) == 1) request += c;
  return request;
}

void serve(int fd, const std::string& mode) {
  if (mode == "accept") say(fd, "errno=0\n\n");
  if (mode == "reject") say(fd, "errno=-22\n\n");
  if (mode == "garbage") say(fd, std::string("\x01\xfe\xff garbage \x7f", 14) + "\n\n");
  if (mode == "endless") {
    std::string chunk(4096, 'x');
    for (;;)
      if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
  }
  if (mode == "mute") pause();
}

}  // namespace

int main() {
  const char* env = std::getenv("KORVELIN_FAKE_CORE");
  std::string mode = env ? env : "accept";
  if (mode == "crash") {
    // The helper dies right after the core's start, with or without its PID
    // recorded: the teardown must find the core by its command line either way.
    kill(getppid(), SIGKILL);
    mode = "accept";
  }
  if (mode == "never") {
    for (;;) pause();
  }
  if (mode == "accept" && std::system("ip tuntap add korvelin mode tun") != 0) return 1;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocket);
  unlink(kSocket);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0)
    return 1;
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request = readRequest(fd);
    if (const char* log = std::getenv("KORVELIN_FAKE_CORE_LOG"))
      std::ofstream(log, std::ios::app) << request;
    serve(fd, mode);
    close(fd);
  }
}
