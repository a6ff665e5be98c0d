// SPDX-License-Identifier: MIT
// HMAC over the daemon's SHA-1 and MD5. The key schedule and the two passes are written once
// for both hashes through a small adapter per hash.
#include "vantord/digest/hmac.h"

#include <cstring>

#include "vantord/digest/bytes.h"

using digest_bytes::secure_zero;

namespace {

// Lets the templates below name a hash's context, digest size and calls in one uniform way.
struct Sha1Ops {
  using Context = Sha1Context;
  static constexpr size_t kSize = kSha1DigestSize;
  static void init(Context* c) { sha1_init(c); }
  static void update(Context* c, const void* p, size_t n) { sha1_update(c, p, n); }
  static void final(Context* c, uint8_t* out) { sha1_final(c, out); }
};

// Besides the names, this hides that md5_final takes its output first, unlike sha1_final.
struct Md5Ops {
  using Context = Md5Context;
  static constexpr size_t kSize = kMd5DigestSize;
  static void init(Context* c) { md5_init(c); }
  static void update(Context* c, const void* p, size_t n) { md5_update(c, p, n); }
  static void final(Context* c, uint8_t* out) { md5_final(out, c); }
};

// Fills the two pad blocks from the key (hashed first when longer than a block).
template <class H>
void make_pads(typename H::Context* scratch, const void* key, size_t key_len, uint8_t ipad[64], uint8_t opad[64]) {
  uint8_t key_digest[H::kSize];
  // A key of exactly 64 bytes is used as it is. A 100-byte key under SHA-1 becomes its 20-byte
  // digest, followed by 44 zero bytes in the loop below.
  if (key_len > 64) {
    H::init(scratch);
    H::update(scratch, key, key_len);
    H::final(scratch, key_digest);
    // The scratch context has absorbed the key, so it is wiped; callers must initialise it before
    // hashing the message.
    secure_zero(scratch, sizeof *scratch);
    key = key_digest;
    key_len = H::kSize;
  }
  const uint8_t* k = static_cast<const uint8_t*>(key);
  for (size_t i = 0; i < 64; ++i) {
    // Positions past the key count as zero, so the pads there are plain 0x36 and 0x5C.
    const uint8_t b = i < key_len ? k[i] : 0;
    ipad[i] = uint8_t(b ^ 0x36);
    opad[i] = uint8_t(b ^ 0x5C);
  }
  secure_zero(key_digest, sizeof key_digest);
}

// Finishes the inner hash in `ctx` and runs the outer one over it.
template <class H>
void finish(typename H::Context* ctx, const uint8_t opad[64], uint8_t* out) {
  uint8_t inner[H::kSize];
  // The inner digest has to be taken out before the same context is started again for the outer
  // pass.
  H::final(ctx, inner);
  H::init(ctx);
  H::update(ctx, opad, 64);
  H::update(ctx, inner, H::kSize);
  H::final(ctx, out);
  secure_zero(inner, sizeof inner);
}

template <class H>
void hmac_once(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t* out) {
  // Hash state and pads sit in one object so that a single wipe at the end covers them all.
  struct {
    typename H::Context hash;
    uint8_t ipad[64];
    uint8_t opad[64];
  } s;
  make_pads<H>(&s.hash, key, key_len, s.ipad, s.opad);
  H::init(&s.hash);
  H::update(&s.hash, s.ipad, 64);
  H::update(&s.hash, data, data_len);
  finish<H>(&s.hash, s.opad, out);
  secure_zero(&s, sizeof s);
}

}  // namespace

void hmac_sha1(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t out[kSha1DigestSize]) {
  hmac_once<Sha1Ops>(key, key_len, data, data_len, out);
}

void hmac_md5(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t out[kMd5DigestSize]) {
  hmac_once<Md5Ops>(key, key_len, data, data_len, out);
}

void hmac_sha1_init(HmacSha1Context* ctx, const void* key, size_t key_len) {
  // The context's own hash serves as scratch space here; the reset that follows puts it into its
  // starting state.
  make_pads<Sha1Ops>(&ctx->sha, key, key_len, ctx->ipad, ctx->opad);
  hmac_sha1_reset(ctx);
}

void hmac_sha1_update(HmacSha1Context* ctx, const void* data, size_t len) { sha1_update(&ctx->sha, data, len); }

// The pads survive this call but the hash state is spent, so a reset must come before the next
// message's update.
void hmac_sha1_final(HmacSha1Context* ctx, uint8_t out[kSha1DigestSize]) { finish<Sha1Ops>(&ctx->sha, ctx->opad, out); }

// Absorbs the inner pad again without needing the key. It relies on the pads from hmac_sha1_init,
// so after hmac_sha1_clear a new init is required.
void hmac_sha1_reset(HmacSha1Context* ctx) {
  sha1_init(&ctx->sha);
  sha1_update(&ctx->sha, ctx->ipad, 64);
}

void hmac_sha1_clear(HmacSha1Context* ctx) { secure_zero(ctx, sizeof *ctx); }
