#include "tunnel/bringup.h"

Result<> up(const std::string&, const std::string&, const std::string&) { return {}; }
