#include "split/warn.h"

#include <unistd.h>

#include <string>

void splitWarn(std::string_view text) {
  std::string line = "KORVELIN split: " + std::string(text) + "\n";
  // One write, so the line is never interleaved with a tool's own diagnostics.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

void warnNeverMatching(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) splitWarn("запись не совпадёт ни с одной программой: " + entry);
}
