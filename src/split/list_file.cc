#include "split/list_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "sys/file.h"

namespace {

Error notRegular() { return Error{"список исключений — не обычный файл"}; }

// The owner, the mode and the size as the rules need them: a regular file
// that only its owner may write, small enough to be read whole.
Result<> checkFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular());
  if ((st.st_mode & 022) != 0) return fail("список исключений доступен на запись чужим");
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxListBytes) return fail(kListTooLarge);
  return {};
}

int ownerOf(const struct stat& st) {
  return st.st_uid <= static_cast<uid_t>(INT_MAX) ? static_cast<int>(st.st_uid) : -1;
}

}  // namespace

Result<OpenedList> openChecked(const std::string& path, const struct stat& checked) {
  // The name is looked up a second time here, and the user who owns the file
  // may have replaced it meanwhile: without following a link, without
  // waiting for a writer of a pipe, and without becoming a terminal's owner.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENXIO) return std::unexpected(notRegular());
    return std::unexpected(sysError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sysError("fstat", path, errno));
  if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino)
    return std::unexpected(notRegular());
  if (auto good = checkFile(st); !good) return std::unexpected(good.error());
  return OpenedList{std::move(fd), ownerOf(st)};
}

Result<ListFile> readListFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sysError("lstat", path, errno));
  if (auto good = checkFile(st); !good) return std::unexpected(good.error());
  auto opened = openChecked(path, st);
  if (!opened) return std::unexpected(opened.error());
  // The size checked before does not bind the content: its owner can append
  // until the read ends, which stops once it has more than the limit.
  auto content = readAll(opened->fd.get(), path, kMaxListBytes);
  if (!content) return std::unexpected(content.error());
  if (content->size() > kMaxListBytes) return fail(kListTooLarge);
  return ListFile{std::move(*content), opened->uid};
}
