// SPDX-License-Identifier: MIT
// Hex, Base64 and URL escaping.
#include "vantord/digest/encoding.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The characters a query value keeps as they are.
constexpr char kKept[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'():@&=+$,/?";

// Bit b of word w is set when byte value 32w + b needs escaping.
struct EscapeSet {
  uint32_t words[4];
};

// Starts with every bit set and clears one per kept character: "-" is 45, so bit 13 of word 1 is
// cleared.
constexpr EscapeSet make_needs_escape() {
  EscapeSet s{{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const char* c = kKept; *c; ++c) {
    const unsigned v = static_cast<unsigned char>(*c);
    s.words[v / 32] &= ~(1u << (v % 32));
  }
  return s;
}

// Built at compile time so that it is right even before build_needs_escape runs.
constinit EscapeSet needs_escape = make_needs_escape();

// Bytes from 128 up must be tested first, because the four words cover only values 0 to 127 and
// the index would run past them.
bool escaped(unsigned char v) { return v >= 128 || (needs_escape.words[v / 32] >> (v % 32) & 1u); }

}  // namespace

void hex_encode(const void* bytes, size_t count, char* out, size_t out_size) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  size_t room = out_size;
  // Needing more than 2 keeps a byte back for the NUL: an out_size of 5 holds two bytes (room 5,
  // 3, 1), an out_size of 4 just one.
  for (size_t i = 0; i < count && room > 2; ++i, room -= 2) {
    *out++ = kHexLower[p[i] >> 4];
    *out++ = kHexLower[p[i] & 15];
  }
  if (room) *out = '\0';
}

void base64_encode(const void* bytes, size_t len, char* out, size_t out_size) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  size_t room = out_size;
  auto put = [&](char c) {
    if (!room) return false;
    *out++ = c;
    --room;
    return true;
  };
  for (size_t i = 0; i < len; i += 3) {
    const size_t n = len - i < 3 ? len - i : 3;
    // Packs up to three bytes into 24 bits, missing ones as zero. A lone 0x4D gives 0x4D0000,
    // whose top two 6-bit groups are 19 and 16, so the output is "TQ==".
    const uint32_t v = uint32_t(p[i]) << 16 | (n > 1 ? uint32_t(p[i + 1]) << 8 : 0) | (n > 2 ? p[i + 2] : 0);
    // A failed put means that room is 0, so there is no place for a NUL either.
    if (!put(kBase64[v >> 18 & 63]) || !put(kBase64[v >> 12 & 63])) return;
    if (!put(n > 1 ? kBase64[v >> 6 & 63] : '=') || !put(n > 2 ? kBase64[v & 63] : '=')) return;
  }
  if (room) *out = '\0';
}

// Yields the same table as the compile-time one, so repeating the call changes nothing.
void build_needs_escape() { needs_escape = make_needs_escape(); }

char* escape_string(const char* text, char* buffer) {
  const size_t len = text ? std::strlen(text) : 0;
  char* out = buffer;
  if (!out) {
    // The bound keeps 3 * len + 1, the size when each byte is escaped, from wrapping around.
    if (len == 0 || len > (SIZE_MAX - 1) / 3) return nullptr;
    out = static_cast<char*>(std::malloc(3 * len + 1));
    if (!out) return nullptr;
  }
  char* q = out;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char v = static_cast<unsigned char>(text[i]);
    if (escaped(v)) {
      *q++ = '%';
      *q++ = kHexUpper[v >> 4];
      *q++ = kHexUpper[v & 15];
    } else {
      *q++ = char(v);
    }
  }
  *q = '\0';
  return out;
}
