#pragma once

#include <string>

/// The body of the split-watch action; never returns.
[[noreturn]] void splitWatch(const std::string& listPath);
