// SPDX-License-Identifier: MIT
// SHA-1 (FIPS 180-4): the 80 rounds unrolled over a 16-word rolling message schedule.
#include "vantord/digest/sha1.h"

#include "vantord/digest/bytes.h"

using byte_order::load_be32;
using byte_order::store_be32;
using digest_bytes::rol32;

namespace {

// Message word i of the schedule: the first 16 are loaded, the rest folded in place.
#define W0(i) (w[i] = load_be32(p + 4 * (i)))
#define W(i) (w[(i)&15] = rol32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))

// One round: e += f(b, c, d) + K + W + rol(a, 5); b = rol(b, 30). The callers rotate the names
// instead of the values. The majority function is written as a sum of disjoint terms so that
// its halves can be computed independently.
#define CH(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define PAR(b, c, d) ((b) ^ (c) ^ (d))
#define MAJ(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
#define ROUND(f, k, wi, a, b, c, d, e) \
  do {                                 \
    e += (wi) + (k);                   \
    e += f(b, c, d);                   \
    e += rol32(a, 5);                  \
    b = rol32(b, 30);                  \
  } while (0)

#define R0(a, b, c, d, e, i) ROUND(CH, 0x5A827999u, W0(i), a, b, c, d, e)
#define R1(a, b, c, d, e, i) ROUND(CH, 0x5A827999u, W(i), a, b, c, d, e)
#define R2(a, b, c, d, e, i) ROUND(PAR, 0x6ED9EBA1u, W(i), a, b, c, d, e)
#define R3(a, b, c, d, e, i) ROUND(MAJ, 0x8F1BBCDCu, W(i), a, b, c, d, e)
#define R4(a, b, c, d, e, i) ROUND(PAR, 0xCA62C1D6u, W(i), a, b, c, d, e)

// Five rounds starting at i, with the names rotated back to where they began.
#define FIVE(R, i)           \
  R(a, b, c, d, e, (i));     \
  R(e, a, b, c, d, (i) + 1); \
  R(d, e, a, b, c, (i) + 2); \
  R(c, d, e, a, b, (i) + 3); \
  R(b, c, d, e, a, (i) + 4)

void sha1_blocks(uint32_t state[5], const uint8_t* p, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  uint32_t w[16];
  for (; blocks; --blocks, p += 64) {
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
    FIVE(R0, 0);
    FIVE(R0, 5);
    FIVE(R0, 10);
    R0(a, b, c, d, e, 15);
    R1(e, a, b, c, d, 16);
    R1(d, e, a, b, c, 17);
    R1(c, d, e, a, b, 18);
    R1(b, c, d, e, a, 19);
    FIVE(R2, 20);
    FIVE(R2, 25);
    FIVE(R2, 30);
    FIVE(R2, 35);
    FIVE(R3, 40);
    FIVE(R3, 45);
    FIVE(R3, 50);
    FIVE(R3, 55);
    FIVE(R4, 60);
    FIVE(R4, 65);
    FIVE(R4, 70);
    FIVE(R4, 75);
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
}

#undef W0
#undef W
#undef CH
#undef PAR
#undef MAJ
#undef ROUND
#undef R0
#undef R1
#undef R2
#undef R3
#undef R4
#undef FIVE

uint64_t byte_count(const Sha1Context* ctx) { return uint64_t(ctx->count[1]) << 32 | ctx->count[0]; }

}  // namespace

void sha1_init(Sha1Context* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xEFCDAB89u;
  ctx->state[2] = 0x98BADCFEu;
  ctx->state[3] = 0x10325476u;
  ctx->state[4] = 0xC3D2E1F0u;
}

void sha1_update(Sha1Context* ctx, const void* data, size_t len) {
  if (!len) return;
  const uint64_t before = byte_count(ctx);
  const uint64_t after = before + uint64_t(len);
  ctx->count[0] = uint32_t(after);
  ctx->count[1] = uint32_t(after >> 32);
  digest_bytes::feed_blocks(ctx->buffer, size_t(before & 63), static_cast<const uint8_t*>(data), len,
                            [ctx](const uint8_t* p, size_t blocks) { sha1_blocks(ctx->state, p, blocks); });
}

void sha1_final(Sha1Context* ctx, uint8_t out[kSha1DigestSize]) {
  const uint64_t bits = byte_count(ctx) << 3;
  size_t used = size_t(byte_count(ctx) & 63);
  ctx->buffer[used++] = 0x80;
  if (used > 56) {
    std::memset(ctx->buffer + used, 0, 64 - used);
    sha1_blocks(ctx->state, ctx->buffer, 1);
    used = 0;
  }
  std::memset(ctx->buffer + used, 0, 56 - used);
  store_be32(ctx->buffer + 56, uint32_t(bits >> 32));
  store_be32(ctx->buffer + 60, uint32_t(bits));
  sha1_blocks(ctx->state, ctx->buffer, 1);
  for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, ctx->state[i]);
}

void sha1_digest(const void* data, size_t len, uint8_t out[kSha1DigestSize]) {
  Sha1Context ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, data, len);
  sha1_final(&ctx, out);
}
