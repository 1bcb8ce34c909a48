#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sys/error.h"

/// Every tool run gets this long, counted from just before its start.
inline constexpr std::chrono::seconds kToolTimeout{5};

/// Runs a system tool with its output and diagnostics on our own streams.
/// Errors: "exit status N", the start error, or "<name>: превышен тайм-аут".
Result<> run(const std::string& name, const std::vector<std::string>& args);

/// Runs a query tool and gives back its standard output, trimmed. Its standard
/// error is dropped and no failure is reported: a failed tool gives what it printed.
std::string output(const std::string& name, const std::vector<std::string>& args);
