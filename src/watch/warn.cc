/*
 * Builds the full line in one string before writing, and ignores a failed write.
 */
#include "watch/warn.h"

#include <unistd.h>

#include <string>

void warn(std::string_view prefix, std::string_view message) {
  std::string line(prefix);
  line += ' ';
  line += message;
  line += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}
