#pragma once

#include <string_view>

/// Writes "KORVELIN split: <text>" as one line on standard error. The split
/// works on a best-effort basis: a step that fails says so here and the work
/// goes on with what is left.
void splitWarn(std::string_view text);
