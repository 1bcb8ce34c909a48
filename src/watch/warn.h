#pragma once

#include <string_view>

/// Writes `prefix`, one blank, `message` and a line feed to standard error in
/// one write, so that lines of the loop and of its tasks never run into each other.
void warn(std::string_view prefix, std::string_view message);
