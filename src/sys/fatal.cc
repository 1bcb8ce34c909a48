#include "sys/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

void warn(const Error& error) {
  std::string line = "KORVELIN: " + error.message + "\n";
  // One write, so the line is never interleaved with a tool's own diagnostics.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

[[noreturn]] void fatal(const Error& error) {
  warn(error);
  std::_Exit(1);
}
