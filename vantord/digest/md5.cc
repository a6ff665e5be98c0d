// SPDX-License-Identifier: MIT
// MD5 (RFC 1321): the 64 steps unrolled, with the round functions arranged so that the part that
// does not depend on the newest chaining word is computed off the critical path.
#include "vantord/digest/md5.h"

#include <cstdio>

#include "vantord/digest/bytes.h"

using byte_order::load_le32;
using byte_order::store_le32;
using digest_bytes::rol32;

namespace {

// a = b + rol(a + f(b, c, d) + X[k] + T, s). In each step b is the value just computed; the
// terms are added so that X[k] + T and the parts without b go first.
#define X(k) load_le32(p + 4 * (k))
// F takes the bit of c where b is 1 and that of d where b is 0. Written this way, c ^ d is ready
// before b is known: for a b bit of 1 it gives (c ^ d) ^ d = c, for 0 just d.
#define STEP_F(a, b, c, d, k, t, s) \
  do {                              \
    a += X(k) + (t);                \
    a += (((c) ^ (d)) & (b)) ^ (d); \
    a = rol32(a, s) + (b);          \
  } while (0)
// G(b, c, d) = (b & d) | (c & ~d): the two terms are disjoint, so they may be added.
#define STEP_G(a, b, c, d, k, t, s) \
  do {                              \
    a += X(k) + (t);                \
    a += (c) & ~(d);                \
    a += (b) & (d);                 \
    a = rol32(a, s) + (b);          \
  } while (0)
// H is the parity of the three words; the inner brackets keep b, the newest value, for last.
#define STEP_H(a, b, c, d, k, t, s) \
  do {                              \
    a += X(k) + (t);                \
    a += (b) ^ ((c) ^ (d));         \
    a = rol32(a, s) + (b);          \
  } while (0)
#define STEP_I(a, b, c, d, k, t, s) \
  do {                              \
    a += X(k) + (t);                \
    a += (c) ^ ((b) | ~(d));        \
    a = rol32(a, s) + (b);          \
  } while (0)

// Absorbs whole 64-byte blocks only; padding and partial blocks are the callers' work. The input
// needs no alignment, since words are loaded through load_le32. The state is kept in locals and
// written back after the last block.
void md5_blocks(uint32_t state[4], const uint8_t* p, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks; --blocks, p += 64) {
    // The chaining values from before the block are needed again after its 64 steps.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // The arguments rotate instead of the values: each step updates the word named first, and
    // after four steps the names are back in place. This round takes the message words in order.
    STEP_F(a, b, c, d, 0, 0xd76aa478u, 7);
    STEP_F(d, a, b, c, 1, 0xe8c7b756u, 12);
    STEP_F(c, d, a, b, 2, 0x242070dbu, 17);
    STEP_F(b, c, d, a, 3, 0xc1bdceeeu, 22);
    STEP_F(a, b, c, d, 4, 0xf57c0fafu, 7);
    STEP_F(d, a, b, c, 5, 0x4787c62au, 12);
    STEP_F(c, d, a, b, 6, 0xa8304613u, 17);
    STEP_F(b, c, d, a, 7, 0xfd469501u, 22);
    STEP_F(a, b, c, d, 8, 0x698098d8u, 7);
    STEP_F(d, a, b, c, 9, 0x8b44f7afu, 12);
    STEP_F(c, d, a, b, 10, 0xffff5bb1u, 17);
    STEP_F(b, c, d, a, 11, 0x895cd7beu, 22);
    STEP_F(a, b, c, d, 12, 0x6b901122u, 7);
    STEP_F(d, a, b, c, 13, 0xfd987193u, 12);
    STEP_F(c, d, a, b, 14, 0xa679438eu, 17);
    STEP_F(b, c, d, a, 15, 0x49b40821u, 22);

    // Word index (5i + 1) mod 16, with i counting from 0 within the round: 1, 6, 11, 0, 5 and so
    // on.
    STEP_G(a, b, c, d, 1, 0xf61e2562u, 5);
    STEP_G(d, a, b, c, 6, 0xc040b340u, 9);
    STEP_G(c, d, a, b, 11, 0x265e5a51u, 14);
    STEP_G(b, c, d, a, 0, 0xe9b6c7aau, 20);
    STEP_G(a, b, c, d, 5, 0xd62f105du, 5);
    STEP_G(d, a, b, c, 10, 0x02441453u, 9);
    STEP_G(c, d, a, b, 15, 0xd8a1e681u, 14);
    STEP_G(b, c, d, a, 4, 0xe7d3fbc8u, 20);
    STEP_G(a, b, c, d, 9, 0x21e1cde6u, 5);
    STEP_G(d, a, b, c, 14, 0xc33707d6u, 9);
    STEP_G(c, d, a, b, 3, 0xf4d50d87u, 14);
    STEP_G(b, c, d, a, 8, 0x455a14edu, 20);
    STEP_G(a, b, c, d, 13, 0xa9e3e905u, 5);
    STEP_G(d, a, b, c, 2, 0xfcefa3f8u, 9);
    STEP_G(c, d, a, b, 7, 0x676f02d9u, 14);
    STEP_G(b, c, d, a, 12, 0x8d2a4c8au, 20);

    // Word index (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
    STEP_H(a, b, c, d, 5, 0xfffa3942u, 4);
    STEP_H(d, a, b, c, 8, 0x8771f681u, 11);
    STEP_H(c, d, a, b, 11, 0x6d9d6122u, 16);
    STEP_H(b, c, d, a, 14, 0xfde5380cu, 23);
    STEP_H(a, b, c, d, 1, 0xa4beea44u, 4);
    STEP_H(d, a, b, c, 4, 0x4bdecfa9u, 11);
    STEP_H(c, d, a, b, 7, 0xf6bb4b60u, 16);
    STEP_H(b, c, d, a, 10, 0xbebfbc70u, 23);
    STEP_H(a, b, c, d, 13, 0x289b7ec6u, 4);
    STEP_H(d, a, b, c, 0, 0xeaa127fau, 11);
    STEP_H(c, d, a, b, 3, 0xd4ef3085u, 16);
    STEP_H(b, c, d, a, 6, 0x04881d05u, 23);
    STEP_H(a, b, c, d, 9, 0xd9d4d039u, 4);
    STEP_H(d, a, b, c, 12, 0xe6db99e5u, 11);
    STEP_H(c, d, a, b, 15, 0x1fa27cf8u, 16);
    STEP_H(b, c, d, a, 2, 0xc4ac5665u, 23);

    // Word index 7i mod 16: 0, 7, 14, 5, 12 and so on.
    STEP_I(a, b, c, d, 0, 0xf4292244u, 6);
    STEP_I(d, a, b, c, 7, 0x432aff97u, 10);
    STEP_I(c, d, a, b, 14, 0xab9423a7u, 15);
    STEP_I(b, c, d, a, 5, 0xfc93a039u, 21);
    STEP_I(a, b, c, d, 12, 0x655b59c3u, 6);
    STEP_I(d, a, b, c, 3, 0x8f0ccc92u, 10);
    STEP_I(c, d, a, b, 10, 0xffeff47du, 15);
    STEP_I(b, c, d, a, 1, 0x85845dd1u, 21);
    STEP_I(a, b, c, d, 8, 0x6fa87e4fu, 6);
    STEP_I(d, a, b, c, 15, 0xfe2ce6e0u, 10);
    STEP_I(c, d, a, b, 6, 0xa3014314u, 15);
    STEP_I(b, c, d, a, 13, 0x4e0811a1u, 21);
    STEP_I(a, b, c, d, 4, 0xf7537e82u, 6);
    STEP_I(d, a, b, c, 11, 0xbd3af235u, 10);
    STEP_I(c, d, a, b, 2, 0x2ad7d2bbu, 15);
    STEP_I(b, c, d, a, 9, 0xeb86d391u, 21);

    // Adding the saved values, modulo 2^32, makes the result the chaining input of the next block.
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef X
#undef STEP_F
#undef STEP_G
#undef STEP_H
#undef STEP_I

uint64_t bit_count(const Md5Context* ctx) { return uint64_t(ctx->count[1]) << 32 | ctx->count[0]; }

}  // namespace

void md5_init(Md5Context* ctx) {
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
  ctx->count[0] = ctx->count[1] = 0;
}

void md5_update(Md5Context* ctx, const void* data, size_t len) {
  // With nothing to add, a null data pointer never reaches the copying code.
  if (!len) return;
  const uint64_t before = bit_count(ctx);
  // The count is in bits, hence the shift by 3; it wraps modulo 2^64, as MD5's length field does.
  const uint64_t after = before + (uint64_t(len) << 3);
  ctx->count[0] = uint32_t(after);
  ctx->count[1] = uint32_t(after >> 32);
  // The fill level comes from the count before this call. After 100 bytes (800 bits) it is 100 &
  // 63 = 36, so the next 28 bytes complete the block.
  digest_bytes::feed_blocks(ctx->buffer, size_t((before >> 3) & 63), static_cast<const uint8_t*>(data), len,
                            [ctx](const uint8_t* p, size_t blocks) { md5_blocks(ctx->state, p, blocks); });
}

void md5_final(uint8_t out[kMd5DigestSize], Md5Context* ctx) {
  const uint32_t bits_lo = ctx->count[0], bits_hi = ctx->count[1];
  size_t used = size_t((bits_lo >> 3) & 63);
  // There is room for this byte, as an update never leaves a full block waiting: used is at most
  // 63 beforehand.
  ctx->buffer[used++] = 0x80;
  // Bytes 56 to 63 are reserved for the length. A 55-byte message has used = 56 here and ends in
  // this block; a 56-byte one has 57, so this block is filled with zeros and a second one carries
  // the length.
  if (used > 56) {
    std::memset(ctx->buffer + used, 0, 64 - used);
    md5_blocks(ctx->state, ctx->buffer, 1);
    used = 0;
  }
  std::memset(ctx->buffer + used, 0, 56 - used);
  // MD5 stores the bit length little-endian with the low word first, where SHA-1 puts the high
  // word first.
  store_le32(ctx->buffer + 56, bits_lo);
  store_le32(ctx->buffer + 60, bits_hi);
  md5_blocks(ctx->state, ctx->buffer, 1);
  for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, ctx->state[i]);
}

void md5_digest(const void* data, size_t len, uint8_t out[kMd5DigestSize]) {
  Md5Context ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, len);
  md5_final(out, &ctx);
}

// Hashes the file piece by piece, so memory use does not grow with its size. A null path counts as
// a file that cannot be opened and leaves out untouched.
int md5_file(const char* path, uint8_t out[kMd5DigestSize]) {
  std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return -1;
  Md5Context ctx;
  md5_init(&ctx);
  // A multiple of 64, so full pieces are compressed straight from here without passing through the
  // context's buffer.
  uint8_t piece[1024];
  size_t got;
  while ((got = std::fread(piece, 1, sizeof piece, f)) > 0) md5_update(&ctx, piece, got);
  // This also runs after a read error, so out then holds the digest of the part that was read;
  // callers must go by the return value.
  md5_final(out, &ctx);
  // The error flag has to be read before fclose, after which the stream may no longer be used.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  return failed ? -1 : 0;
}
