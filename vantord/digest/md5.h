// SPDX-License-Identifier: MIT
// MD5 (RFC 1321).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kMd5DigestSize = 16;

struct Md5Context {
  uint32_t state[4];   // chaining words
  uint32_t count[2];   // bits absorbed, low word first
  uint8_t buffer[64];  // partial block
};

void md5_init(Md5Context* ctx);
void md5_update(Md5Context* ctx, const void* data, size_t len);
// Pads, writes the 16-byte digest and leaves the context to be initialised again.
void md5_final(uint8_t out[kMd5DigestSize], Md5Context* ctx);
void md5_digest(const void* data, size_t len, uint8_t out[kMd5DigestSize]);
// MD5 of a file's content: 0, or -1 when it cannot be opened or a read fails.
int md5_file(const char* path, uint8_t out[kMd5DigestSize]);
