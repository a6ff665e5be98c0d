// SPDX-License-Identifier: MIT
// libFuzzer target: DNS reply parsing of the HTTP client's own resolver.
// Input: a reply as received (at most 512 bytes are used, as by the client). The identifier the
// reply is checked against is the input's own, so that the answer section is reached.
// Checks, besides memory safety: an accepted reply yields a dotted IPv4 address; a refused one
// leaves the output untouched; every name decodes within its bounds.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "vantord/core/zd_log/zd_log.h"
#include "vantord/http/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (zd_log_set_output(LOG_NONE), true);
  (void)quiet;
  if (size > kDnsMessageSize) size = kDnsMessageSize;
  uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  char ip[kDnsIpTextSize];
  std::memcpy(ip, "untouched", 10);
  for (const char* host : {"dev.vt.test", "a"}) {
    if (dns_parse_reply(data, size, id, host, ip) == 0) {
      unsigned a, b, c, d;
      char extra;
      if (std::sscanf(ip, "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
        __builtin_trap();
    } else if (std::strcmp(ip, "untouched") != 0) {
      __builtin_trap();
    }
    std::memcpy(ip, "untouched", 10);
  }
  for (size_t pos = 12; pos < size; ++pos) {
    size_t p = pos;
    char name[256];
    if (dns_decode_name(data, size, &p, name) == 0 && (p <= pos || p > size || std::strlen(name) >= 255))
      __builtin_trap();
  }
  return 0;
}
