#include "split/split_control.h"

void startSplit(const std::string&, const std::vector<std::string>&, const splitRules&) {}
void stopSplit() {}
Result<> reloadSplit() { return fail("наблюдатель исключений не запущен"); }
