#pragma once

#include <sys/stat.h>

#include <string>

#include "sys/error.h"
#include "sys/fd.h"

/// The exclusion list's bytes and the UID of its owner (-1 when it cannot be told).
struct ListFile {
  std::string content;
  int uid = -1;
};

/// Reads the list at `path` if it is a regular file that neither the group nor
/// others may write. The file is checked by name and then read through one
/// descriptor that is proven to be the same file.
Result<ListFile> readListFile(const std::string& path);

/// The list file opened for reading, and its owner.
struct OpenedList {
  Fd fd;
  int uid = -1;
};

/// Opens `path` and insists that it is still the file that `checked` (its
/// lstat) describes and still passes the checks: a symbolic link, pipe, device
/// or other file put in its place is refused, and opening a pipe never blocks.
Result<OpenedList> openChecked(const std::string& path, const struct stat& checked);
