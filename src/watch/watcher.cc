#include "watch/watcher.h"

#include <cstdlib>

[[noreturn]] void splitWatch(const std::string&) { std::exit(0); }
