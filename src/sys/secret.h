#pragma once

#include <string>

/// Overwrites every byte the string owns, spare capacity included, and
/// empties it: keys must not linger in freed memory or in a core dump.
void wipe(std::string& secret);
