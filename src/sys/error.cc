/*
 * Joins operation, path and errno text into one Error; an empty path is omitted.
 */
#include "sys/error.h"

#include <cstring>

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += std::strerror(err);
  return Error{message};
}
