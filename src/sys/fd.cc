/*
 * Closes the descriptor held before taking the new one; negative means none.
 */
#include "sys/fd.h"

#include <unistd.h>

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}
