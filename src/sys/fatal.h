#pragma once

#include "sys/error.h"

/// Writes "KORVELIN: <message>" as one line on standard error and exits with status 1.
[[noreturn]] void fatal(const Error& error);

/// Writes the same line and returns: the action goes on without what failed.
void warn(const Error& error);
