/*
 * Zeroes a string's own buffer, which growing to capacity never reallocates.
 */
#include "sys/secret.h"

#include <string.h>

void wipe(std::string& secret) {
  secret.resize(secret.capacity());
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}
