#include "split/resolve.h"

std::vector<std::string> resolveAll(Clock::time_point, const std::vector<std::string>&) {
  return {};
}
