#include "sys/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>

#include "sys/path.h"
#include "sys/strings.h"

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

using Steps = std::deque<std::string>;

std::unexpected<Untrusted> lookupFailed(std::string where, int err) {
  return std::unexpected(Untrusted{Untrusted::Fault::lookup, std::move(where), err});
}

// Group and others write bits, also as the mask of an access control list
// shows them: without them no one but the owner can write.
std::optional<Untrusted> rootOnly(const struct stat& st, const std::string& where) {
  if (st.st_uid != 0) return Untrusted{Untrusted::Fault::owner, where};
  if ((st.st_mode & 022) != 0) return Untrusted{Untrusted::Fault::writable, where};
  return std::nullopt;
}

// Puts the components of `path` in front of the steps still to go.
void prepend(Steps& steps, std::string_view path) {
  auto parts = splitAll(path, '/');
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (!it->empty() && *it != ".") steps.emplace_front(*it);
}

// The target of the link `link` holds, or the errno of why there is none.
std::expected<std::string, int> linkTarget(const Fd& link) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlinkat(link.get(), "", buffer, sizeof buffer);
  if (n < 0) return std::unexpected(errno);
  if (static_cast<size_t>(n) >= sizeof buffer) return std::unexpected(ENAMETOOLONG);
  if (n == 0) return std::unexpected(ENOENT);
  return std::string(buffer, static_cast<size_t>(n));
}

/// Where the walk stands: a checked directory and its name.
struct Walk {
  const Fd& root;
  Fd dir;
  std::string at;
  int links = 0;

  Fd open(const std::string& name) const {
    return Fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  // Back to the root, which is checked again like any directory entered.
  bool restart() {
    dir = Fd(::openat(root.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    at = "/";
    return static_cast<bool>(dir);
  }
};

// A link's target takes the link's place among the steps.
std::optional<Untrusted> followLink(Walk& walk, const Fd& link, const std::string& where,
                                    Steps& steps) {
  if (++walk.links > kMaxLinks) return Untrusted{Untrusted::Fault::lookup, where, ELOOP};
  auto target = linkTarget(link);
  if (!target) return Untrusted{Untrusted::Fault::lookup, where, target.error()};
  prepend(steps, *target);
  if (target->front() == '/' && !walk.restart()) return Untrusted{Untrusted::Fault::lookup, "/", errno};
  return std::nullopt;
}

}  // namespace

std::expected<Fd, Untrusted> openTrusted(const std::string& path, const Fd& root) {
  Walk walk{root, Fd(), "/"};
  if (!walk.restart()) return lookupFailed("/", errno);
  Steps steps;
  prepend(steps, path);
  // The directory entered last, checked before anything is looked up in it;
  // the file checked before it is returned.
  Fd found(::openat(walk.dir.get(), ".", O_PATH | O_CLOEXEC));
  std::string where = "/";
  for (;;) {
    struct stat st;
    if (!found || ::fstat(found.get(), &st) != 0) return lookupFailed(where, errno);
    if (S_ISLNK(st.st_mode)) {
      if (auto bad = followLink(walk, found, where, steps)) return std::unexpected(*bad);
    } else {
      if (auto bad = rootOnly(st, where)) return std::unexpected(*bad);
      if (steps.empty()) {
        if (!S_ISREG(st.st_mode)) return std::unexpected(Untrusted{Untrusted::Fault::notRegular, where});
        return found;
      }
      if (!S_ISDIR(st.st_mode)) return lookupFailed(where, ENOTDIR);
      walk.dir = std::move(found);
      walk.at = where;
    }
    if (steps.empty()) return std::unexpected(Untrusted{Untrusted::Fault::notRegular, walk.at});
    std::string name = std::move(steps.front());
    steps.pop_front();
    // ".." of the root stays there, as the kernel's lookup does.
    bool up = name == "..";
    where = up ? parentPath(walk.at) : joinPath(walk.at, name);
    found = up && walk.at == "/" ? Fd(::openat(walk.dir.get(), ".", O_PATH | O_CLOEXEC)) : walk.open(name);
  }
}

std::expected<Fd, Untrusted> openTrusted(const std::string& path) {
  Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return openTrusted(path, root);
}
