// SPDX-License-Identifier: MIT
#include "vantord/digest/signature.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "vantord/digest/bytes.h"
#include "vantord/digest/encoding.h"
#include "vantord/digest/hmac.h"
#include "vantord/digest/md5.h"

using digest_bytes::secure_zero;

void sign_texts(std::string_view key, const char* first, const char* second, char* out, size_t out_size) {
  HmacSha1Context ctx;
  uint8_t mac[kSha1DigestSize];
  hmac_sha1_init(&ctx, key.data(), key.size());
  // Two updates give the same result as one over the joined text, so no joined copy is needed.
  hmac_sha1_update(&ctx, first, std::strlen(first));
  hmac_sha1_update(&ctx, second, std::strlen(second));
  hmac_sha1_final(&ctx, mac);
  hmac_sha1_clear(&ctx);
  hex_encode(mac, sizeof mac, out, out_size);
  secure_zero(mac, sizeof mac);
}

void uuid_text(std::string_view key, std::string_view salt, std::string_view text, char* out) {
  std::string message(text);
  message += salt;
  uint8_t mac[kMd5DigestSize];
  hmac_md5(key.data(), key.size(), message.data(), message.size(), mac);
  // The joined message holds a copy of the salt, so it is cleared before its memory is released.
  secure_zero(message.data(), message.size());
  char hex[2 * kMd5DigestSize + 1];
  hex_encode(mac, sizeof mac, hex, sizeof hex);
  // 8-4-4-4-12: a "-" after hex characters 8, 12, 16 and 20.
  char* q = out;
  for (size_t i = 0; i < 2 * kMd5DigestSize; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) *q++ = '-';
    *q++ = hex[i];
  }
  *q = '\0';
}

bool signature_equal(const char* a, const char* b) {
  if (!a || !b) return false;
  const size_t la = std::strlen(a), lb = std::strlen(b);
  // Walks the whole of `a` whatever the content; a differing length is folded into the result.
  unsigned diff = la != lb;
  for (size_t i = 0; i < la; ++i) {
    // Past the end of b a zero stands in, so b is not read beyond its length.
    const unsigned char cb = i < lb ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(a[i]) ^ cb;
  }
  return diff == 0;
}
