// SPDX-License-Identifier: MIT
// The daemon's one set of byte-order loads and stores (the digests' words, the control channel's
// little-endian header, the DNS client's big-endian fields), and the digests' wipe that the
// compiler cannot drop. Plain C++ on byte values: correct on any host, and GCC/Clang turn the
// patterns into single loads (with a byte swap where needed).
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace byte_order {

inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

inline uint32_t load_le32(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
}

inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace byte_order

namespace digest_bytes {

inline constexpr uint32_t rol32(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Clears key material and intermediate values; the volatile stores stay in the program.
inline void secure_zero(void* p, size_t n) {
  volatile uint8_t* q = static_cast<volatile uint8_t*>(p);
  while (n--) *q++ = 0;
}

// The buffering shared by the 64-byte-block hashes: `used` bytes already wait in `buffer`;
// whole blocks are compressed straight from the input, the rest is kept for later.
// `compress(p, blocks)` absorbs `blocks` consecutive 64-byte blocks at p.
template <class Compress>
inline void feed_blocks(uint8_t* buffer, size_t used, const uint8_t* p, size_t n, Compress compress) {
  if (used) {
    size_t take = 64 - used;
    if (n < take) {
      std::memcpy(buffer + used, p, n);
      return;
    }
    std::memcpy(buffer + used, p, take);
    compress(buffer, 1);
    p += take;
    n -= take;
  }
  if (n >= 64) {
    compress(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n) std::memcpy(buffer, p, n);
}

}  // namespace digest_bytes
