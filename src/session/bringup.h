#pragma once

#include <string>

#include "sys/error.h"

/// Brings the tunnel up from a profile, a core executable and an optional
/// exclusion list (empty path: none). All paths are absolute; the caller
/// has checked root rights.
Result<> up(const std::string& profilePath, const std::string& corePath,
            const std::string& listPath);
