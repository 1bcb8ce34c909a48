#pragma once

#include <string>
#include <vector>

#include "sys/process.h"

/// Resolves every domain and its "www." twin to useful IPv4 addresses before `deadline`.
std::vector<std::string> resolveAll(Clock::time_point deadline,
                                    const std::vector<std::string>& domains);
