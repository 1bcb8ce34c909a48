#pragma once

#include <sys/types.h>

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "sys/error.h"
#include "sys/fd.h"

/// Reads a whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> readFile(const std::string& path);

/// Reads what is left of an open file; errors read "read <name>: <reason>".
/// The reading stops once it holds more than `limit` bytes, so that a
/// caller can tell a file over its limit without taking in all of it.
Result<std::string> readAll(int fd, const std::string& name,
                            size_t limit = std::numeric_limits<size_t>::max());

/// Writes `data` as the whole content of `path`, creating it with exactly
/// `mode` (whatever the umask) or truncating it; an existing file keeps its mode.
Result<> writeFile(const std::string& path, std::string_view data, mode_t mode);

/// Writes `data` to `temp` (mode as for writeFile) and renames it over `path`,
/// so that a reader or a crash sees the old content or the new one, never half.
Result<> replaceFile(const std::string& path, const std::string& temp, std::string_view data,
                     mode_t mode);

/// Gives the file at `path` the content `data` so that a reader or a crash
/// sees the old content or the new one, never part of either: a temporary
/// file beside it (see rewriteTemp), with its owner and mode (`mode` for a
/// file not there yet), reaches the disk and is renamed over it. A symbolic
/// link stays a link: the file it finally names is replaced. Where the file
/// system cannot put a new file in its place (a file that is a mount point of
/// its own, a directory that takes no new file), it is written in place as
/// writeFile does.
Result<> rewriteFile(const std::string& path, std::string_view data, mode_t mode);

/// The temporary name rewriteFile uses for `path`: beside the file that
/// `path` finally names, hidden, "." + its name + ".korvelin-new".
std::string rewriteTemp(const std::string& path);

/// True for a failure to create or rename the temporary that leaves the old
/// file writable in place: a mount point (EBUSY), another mount (EXDEV), a
/// directory that takes no new file (EROFS, EACCES, EPERM).
bool cannotReplace(int err);

/// Removes a file; a failure, a missing file among them, is the caller's to ignore.
Result<> removeFile(const std::string& path);

/// An exclusive lock on a file made for it, which is removed while
/// the lock is still held, so that none is left once no one holds it. A
/// holder that dies leaves the file, unlocked, for the next one to take.
class FileLock {
 public:
  /// Waits until this process holds the lock on `path`. Where the file
  /// cannot be made or locked, the lock holds nothing and excludes no one.
  static FileLock take(const std::string& path);

  FileLock() = default;
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  FileLock(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  Fd fd_;
};
