// SPDX-License-Identifier: MIT
#include "png.h"

#include <cstdint>
#include <vector>

#include "sim_keys.h"

namespace {

uint32_t crc32(const std::string& data, size_t from) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    ready = true;
  }
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < data.size(); ++i) c = table[(c ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string* s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string* png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, so it starts here.
  size_t start = png->size();
  png->append(type, 4);
  png->append(data);
  put32(png, crc32(*png, start));
}

// zlib stream of stored blocks.
std::string zlib_stored(const std::string& raw) {
  std::string z = "\x78\x01";
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  size_t off = 0;
  // Runs at least once, so empty input still gets its final block. 1400 bytes make one block: flag
  // 1, length 78 05, complement 87 FA.
  do {
    size_t n = raw.size() - off > 65535 ? 65535 : raw.size() - off;
    bool last = off + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, off, n);
    off += n;
  } while (off < raw.size());
  put32(&z, (b << 16) | a);
  return z;
}

}  // namespace

std::string qr_like_png(const std::string& seed) {
  constexpr int kModules = 21, kQuiet = 2, kScale = 4;
  constexpr int kSide = (kModules + 2 * kQuiet) * kScale;
  std::string bits;
  // Each HMAC-SHA1 gives 40 hex digits, so 12 rounds cover the 441 modules.
  for (int i = 0; bits.size() < kModules * kModules; ++i) bits += hmac_sha1_hex(seed, std::to_string(i));
  auto dark = [&](int x, int y) {
    for (auto [fx, fy] : {std::pair{0, 0}, std::pair{kModules - 7, 0}, std::pair{0, kModules - 7}}) {
      int dx = x - fx, dy = y - fy;
      if (dx >= 0 && dx < 7 && dy >= 0 && dy < 7) {
        bool ring = dx == 0 || dx == 6 || dy == 0 || dy == 6;
        bool core = dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4;
        return ring || core;
      }
      if (dx >= -1 && dx <= 7 && dy >= -1 && dy <= 7) return false;
    }
    // The low bit of the character's code decides: '1' (0x31) and 'a' (0x61) are dark, '0' and 'b'
    // light.
    return (bits[static_cast<size_t>(y * kModules + x)] & 1) != 0;
  };
  std::string raw;
  for (int py = 0; py < kSide; ++py) {
    raw.push_back(0);  // filter: none
    uint8_t byte = 0;
    for (int px = 0; px < kSide; ++px) {
      int mx = px / kScale - kQuiet, my = py / kScale - kQuiet;
      bool black = mx >= 0 && my >= 0 && mx < kModules && my < kModules && dark(mx, my);
      byte = static_cast<uint8_t>(byte << 1 | (black ? 0 : 1));  // 1 = white
      if (px % 8 == 7 || px == kSide - 1) {
        // A row is 100 pixels, so its 13th byte holds only 4; they move up to the high bits, where
        // PNG expects them.
        byte = static_cast<uint8_t>(byte << (7 - px % 8));
        raw.push_back(static_cast<char>(byte));
        byte = 0;
      }
    }
  }
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(&ihdr, kSide);
  put32(&ihdr, kSide);
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // bit depth 1, greyscale, deflate, no filter, no interlace
  chunk(&png, "IHDR", ihdr);
  chunk(&png, "IDAT", zlib_stored(raw));
  chunk(&png, "IEND", "");
  return png;
}
