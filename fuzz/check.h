#pragma once

#include <cstdio>
#include <cstdlib>

/// Ends the run as a finding when a property of a parser's result does not
/// hold: the fuzzer keeps the input that broke it, like any crash.
inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}
