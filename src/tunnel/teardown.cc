#include "tunnel/teardown.h"

void cleanNetwork() {}
void down() {}
