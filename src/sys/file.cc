#include "sys/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "sys/fd.h"

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open", path, errno));
  return readAll(fd.get(), path);
}

Result<std::string> readAll(int fd, const std::string& name) {
  // A file may be larger than memory, or say so (a sparse one costs its owner
  // nothing): that is a failure to read it, not the end of the process.
  try {
    std::string data;
    // A regular file's size, taken at once, spares the copies of a growing
    // buffer; the size is only a hint, the reads decide.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      data.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(sysError("read", name, errno));
      if (n == 0) return data;
      data.append(buffer, static_cast<size_t>(n));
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

Result<> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(sysError("remove", path, errno));
  return {};
}
