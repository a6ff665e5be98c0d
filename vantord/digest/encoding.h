// SPDX-License-Identifier: MIT
// Text encodings: lowercase hex, Base64 (RFC 4648 section 4) and percent-escaping for URL
// query values. The bounded writers never write past `out_size` bytes.
#pragma once
#include <cstddef>
#include <cstdint>

// Two lowercase hex digits per byte while more than 2 bytes of room remain, then a NUL when any
// room is left: n bytes need 2n + 1 bytes of output.
void hex_encode(const void* bytes, size_t count, char* out, size_t out_size);

// Characters are written while room remains; a NUL follows only when room is left after the
// last one. n bytes need 4 * ceil(n / 3) + 1 bytes to come out whole and terminated.
void base64_encode(const void* bytes, size_t len, char* out, size_t out_size);

// Builds the set of characters that escape_string keeps as they are (called once at start-up;
// the set is also in place before that).
void build_needs_escape();

// Copies `text` with every byte outside the kept set written as "%XX" (uppercase hex), NUL-
// terminated. With `buffer` nullptr the result is allocated with malloc (room for 3 * length + 1)
// and the caller frees it; an empty text then gives nullptr, as does exhausted memory. A given
// buffer must have that room and is returned.
char* escape_string(const char* text, char* buffer);
