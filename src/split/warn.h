#pragma once

#include <string>
#include <string_view>
#include <vector>

/// Writes "KORVELIN split: <text>" as one line on standard error. The split
/// works on a best-effort basis: a step that fails says so here and the work
/// goes on with what is left.
void splitWarn(std::string_view text);

/// One such line for each list entry that can never match, naming it.
void warnNeverMatching(const std::vector<std::string>& entries);
