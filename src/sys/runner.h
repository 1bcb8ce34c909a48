#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sys/error.h"

/// Every tool run of the system gets this long, counted from just before its
/// start; a tool that is still running then is killed.
inline constexpr std::chrono::seconds kToolTimeout{5};

/// Runs a system tool with its output and diagnostics on our own streams,
/// for at most `limit`. Errors: "exit status N", the start error, or
/// "<name>: превышен тайм-аут".
Result<> run(const std::string& name, const std::vector<std::string>& args,
             std::chrono::milliseconds limit = kToolTimeout);

/// `run` with the tool's output and diagnostics dropped, for the steps whose
/// failure the caller expects and ignores (a teardown that finds nothing to
/// remove): the same errors, and nothing on our streams.
Result<> runQuietly(const std::string& name, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = kToolTimeout);

/// Runs a query tool for at most `limit` and gives back its standard output,
/// trimmed. Its standard error is dropped and no failure is reported: a failed
/// tool gives what it printed.
std::string output(const std::string& name, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = kToolTimeout);
