// SPDX-License-Identifier: MIT
// SHA-1 (FIPS 180-4).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kSha1DigestSize = 20;

struct Sha1Context {
  uint32_t count[2];   // bytes absorbed, low word first
  uint32_t state[5];   // chaining words
  uint8_t buffer[64];  // partial block
};

void sha1_init(Sha1Context* ctx);
void sha1_update(Sha1Context* ctx, const void* data, size_t len);
// Pads, writes the 20-byte digest and leaves the context to be initialised again.
void sha1_final(Sha1Context* ctx, uint8_t out[kSha1DigestSize]);
void sha1_digest(const void* data, size_t len, uint8_t out[kSha1DigestSize]);
