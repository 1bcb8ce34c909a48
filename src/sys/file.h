#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sys/error.h"

/// Reads a whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> readFile(const std::string& path);

/// Reads what is left of an open file; errors read "read <name>: <reason>".
Result<std::string> readAll(int fd, const std::string& name);

/// Writes `data` as the whole content of `path`, creating it with exactly
/// `mode` (whatever the umask) or truncating it; an existing file keeps its mode.
Result<> writeFile(const std::string& path, std::string_view data, mode_t mode);

/// Writes `data` to `temp` (mode as for writeFile) and renames it over `path`,
/// so that a reader or a crash sees the old content or the new one, never half.
Result<> replaceFile(const std::string& path, const std::string& temp, std::string_view data,
                     mode_t mode);

/// Removes a file; a failure, a missing file among them, is the caller's to ignore.
Result<> removeFile(const std::string& path);
