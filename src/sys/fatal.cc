#include "sys/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

[[noreturn]] void fatal(const Error& error) {
  std::string line = "KORVELIN: " + error.message + "\n";
  // One write, so the line is never interleaved with a tool's own diagnostics.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::_Exit(1);
}
