#include "sys/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "sys/fd.h"
#include "sys/names.h"
#include "sys/path.h"

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open", path, errno));
  return readAll(fd.get(), path);
}

Result<std::string> readAll(int fd, const std::string& name, size_t limit) {
  // A file may be larger than memory, or say so (a sparse one costs its owner
  // nothing): that is a failure to read it, not the end of the process.
  try {
    std::string data;
    // A regular file's size, taken at once, spares the copies of a growing
    // buffer; the size is only a hint, the reads decide.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      data.reserve(std::min(static_cast<size_t>(st.st_size), limit));
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(sysError("read", name, errno));
      if (n == 0) return data;
      data.append(buffer, static_cast<size_t>(n));
      if (data.size() > limit) return data;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(sysError("read", name, ENOMEM));
  } catch (const std::length_error&) {
    return std::unexpected(sysError("read", name, ENOMEM));
  }
}

namespace {

// Opens for a whole-file write. A newly made file gets `mode` exactly: the
// umask would otherwise strip bits from the status file that users must read.
Result<Fd> openForWrite(const std::string& path, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd) {
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(sysError("chmod", path, errno));
    return fd;
  }
  if (errno != EEXIST) return std::unexpected(sysError("open", path, errno));
  fd.reset(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open", path, errno));
  return fd;
}

Result<> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = openForWrite(path, mode);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = writeAll(fd->get(), data, path); !written) return written;
  if (::close(fd->release()) != 0) return std::unexpected(sysError("close", path, errno));
  return {};
}

Result<> replaceFile(const std::string& path, const std::string& temp, std::string_view data,
                     mode_t mode) {
  ::unlink(temp.c_str());
  if (auto written = writeFile(temp, data, mode); !written) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(sysError("rename", temp, err));
  }
  return {};
}

namespace {

// A failed step of a replacement, and whether the old file may still be
// written where it is.
struct SwapFailure {
  Error error;
  bool inPlace = false;
};
using Swap = std::expected<void, SwapFailure>;

std::unexpected<SwapFailure> swapFailure(std::string_view op, const std::string& path, int err) {
  return std::unexpected(SwapFailure{sysError(op, path, err), cannotReplace(err)});
}

// The file that `path` finally names, links followed. A path that names
// nothing yet is its own target; a link that names nothing has none.
Result<std::string> finalTarget(const std::string& path) {
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    std::string target(resolved);
    std::free(resolved);
    return target;
  }
  int err = errno;
  struct stat st;
  if (err == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  return std::unexpected(sysError("realpath", path, err));
}

std::string tempBeside(const std::string& target) {
  return joinPath(parentPath(target), "." + std::string(baseName(target)) + kRewriteSuffix);
}

// The temporary gets the target's owner and mode before its content, and the
// content reaches the disk before the rename: after a power cut the name must
// not point at blocks that were never written.
Swap fillTemp(const std::string& temp, std::string_view data, const struct stat* like,
              mode_t mode) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return swapFailure("open", temp, errno);
  if (like && ::fchown(fd.get(), like->st_uid, like->st_gid) != 0)
    return swapFailure("chown", temp, errno);
  // After the owner: a change of owner clears the set-ID bits.
  if (::fchmod(fd.get(), like ? like->st_mode & 07777 : mode) != 0)
    return swapFailure("chmod", temp, errno);
  if (auto written = writeAll(fd.get(), data, temp); !written)
    return std::unexpected(SwapFailure{written.error()});
  if (::fsync(fd.get()) != 0) return std::unexpected(SwapFailure{sysError("fsync", temp, errno)});
  if (::close(fd.release()) != 0)
    return std::unexpected(SwapFailure{sysError("close", temp, errno)});
  return {};
}

Swap swapIn(const std::string& target, std::string_view data, const struct stat* like,
            mode_t mode) {
  std::string temp = tempBeside(target);
  ::unlink(temp.c_str());
  Swap done = fillTemp(temp, data, like, mode);
  if (done && ::rename(temp.c_str(), target.c_str()) != 0) done = swapFailure("rename", temp, errno);
  if (!done) ::unlink(temp.c_str());
  return done;
}

}  // namespace

Result<> rewriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto target = finalTarget(path);
  if (!target) return std::unexpected(target.error());
  struct stat st;
  bool exists = ::stat(target->c_str(), &st) == 0;
  Swap swapped = swapIn(*target, data, exists ? &st : nullptr, mode);
  if (swapped) return {};
  if (!swapped.error().inPlace) return std::unexpected(swapped.error().error);
  return writeFile(*target, data, mode);
}

std::string rewriteTemp(const std::string& path) {
  return tempBeside(finalTarget(path).value_or(path));
}

bool cannotReplace(int err) {
  return err == EBUSY || err == EXDEV || err == EROFS || err == EACCES || err == EPERM;
}

Result<> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(sysError("remove", path, errno));
  return {};
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An open file description lock: it belongs to the descriptor, as flock's
// does, so it goes with the descriptor or the process that holds it.
int lockWhole(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int done;
  do done = ::fcntl(fd, F_OFD_SETLKW, &whole);
  while (done != 0 && errno == EINTR);
  return done;
}

}  // namespace

FileLock FileLock::take(const std::string& path) {
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || lockWhole(fd.get()) != 0) return {};
    // The holder before may have removed the file after it was opened here:
    // a lock on a file no longer at `path` excludes no one who comes later.
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0) return {};
    if (::lstat(path.c_str(), &named) == 0 && sameFile(held, named))
      return FileLock(path, std::move(fd));
  }
}

FileLock::~FileLock() {
  // Before the descriptor closes: whoever waits on this file then finds it gone.
  if (fd_) ::unlink(path_.c_str());
}
