#pragma once

// Helpers shared by the unit tests of the split machinery.

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "sys/file.h"
#include "testing/temp_dir.h"

/// Writes `content` to `name` in `dir` with exactly `mode`; gives its path.
inline std::string writeWithMode(const TempDir& dir, const std::string& name,
                                 std::string_view content, mode_t mode) {
  std::string path = dir.file(name);
  (void)writeFile(path, content, mode);
  ::chmod(path.c_str(), mode);
  return path;
}

/// Puts `dir` alone on PATH for the lifetime of the object, so that tools are
/// looked up among the fakes placed there.
class PathOverride {
 public:
  explicit PathOverride(const std::string& dir) {
    const char* old = ::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  std::string old_;
};
