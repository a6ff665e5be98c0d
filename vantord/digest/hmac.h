// SPDX-License-Identifier: MIT
// HMAC (RFC 2104) over SHA-1 and MD5, 64-byte block: a key longer than 64 bytes is replaced by its
// digest; inner pad byte 0x36, outer pad byte 0x5C.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vantord/digest/md5.h"
#include "vantord/digest/sha1.h"

struct HmacSha1Context {
  Sha1Context sha;
  uint8_t ipad[64];  // key ^ 0x36
  uint8_t opad[64];  // key ^ 0x5C
};

// One-shot HMAC-SHA1; clears its context and the temporary key digest before returning.
void hmac_sha1(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t out[kSha1DigestSize]);

// The incremental form: init with a key, update with data, final into 20 bytes; reset starts a
// further message under the same key. hmac_sha1_clear wipes the key material from the context.
void hmac_sha1_init(HmacSha1Context* ctx, const void* key, size_t key_len);
void hmac_sha1_update(HmacSha1Context* ctx, const void* data, size_t len);
void hmac_sha1_final(HmacSha1Context* ctx, uint8_t out[kSha1DigestSize]);
void hmac_sha1_reset(HmacSha1Context* ctx);
void hmac_sha1_clear(HmacSha1Context* ctx);

void hmac_md5(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t out[kMd5DigestSize]);
