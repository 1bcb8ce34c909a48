#include "split/exclusion_list.h"

Result<splitRules> loadSplit(const std::string&) { return fail("not built yet"); }
