// SPDX-License-Identifier: MIT
#include "vantord/cloud/signing.h"

#include <cstdio>
#include <ctime>

#include "vantord/device/identity.h"

void get_timestamp(char* out) {
  std::snprintf(out, kTimestampTextSize, "%lld", static_cast<long long>(std::time(nullptr)));
}

int get_mac_nocolon(char* out) {
  char mac[kMacTextSize] = {};
  int rc = read_mac_addr(mac);
  if (rc != 0) return rc;
  size_t n = 0;
  // n + 1 keeps a byte free for the NUL; 00:1A:2B becomes 001A2B.
  for (size_t i = 0; mac[i] != '\0' && i < sizeof mac && n + 1 < kMacNocolonSize; ++i)
    if (mac[i] != ':') out[n++] = mac[i];
  out[n] = '\0';
  return 0;
}
