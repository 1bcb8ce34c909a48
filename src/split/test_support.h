#pragma once

// Helpers shared by the unit tests of the split machinery.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "sys/file.h"

/// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/korvelin-test-XXXXXX";
    path_ = ::mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  /// Writes `content` to `name` in this directory with exactly `mode`; its path.
  std::string write(std::string_view name, std::string_view content, mode_t mode = 0644) const {
    std::string file = *this / name;
    (void)writeFile(file, content, mode);
    ::chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::string path_;
};
