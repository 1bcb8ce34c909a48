#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "sys/error.h"
#include "sys/fd.h"

/// The exclusion list's bytes and the UID of its owner (-1 when it cannot be told).
struct ListFile {
  std::string content;
  int uid = -1;
};

/// The largest list read: 1 MiB. A list of 256 destinations and a few
/// hundred applications takes some tens of KiB; the limit keeps a sparse
/// file of many GiB out of root's memory.
inline constexpr size_t kMaxListBytes = size_t{1} << 20;

/// The refusal of a list over kMaxListBytes.
inline constexpr char kListTooLarge[] = "список исключений больше 1 МиБ";

/// Reads the list at `path` if it is a regular file of at most kMaxListBytes
/// that neither the group nor others may write. The file is checked by name
/// and then read through one descriptor that is proven to be the same file;
/// the read stops past kMaxListBytes, so a file that grows meanwhile is
/// refused as well.
Result<ListFile> readListFile(const std::string& path);

/// The list file opened for reading, and its owner.
struct OpenedList {
  Fd fd;
  int uid = -1;
};

/// Opens `path` and insists that it is still the file that `checked` (its
/// lstat) describes and still passes the checks: a symbolic link, pipe, device
/// or other file put in its place is refused, and opening a pipe never blocks.
/// A file over kMaxListBytes gives kListTooLarge.
Result<OpenedList> openChecked(const std::string& path, const struct stat& checked);
