// SPDX-License-Identifier: MIT
// The signature recipes' arithmetic: HMAC-SHA1 under a key over a concatenation of texts, written
// as 40 lowercase hex characters and a NUL, and the identifier derived with the uuid key and
// salt. The key is the caller's: the daemon's stored keys and the recipes' limits are applied by
// core/settings/key_signatures.h, which is what the rest of the daemon calls.
#pragma once
#include <cstddef>
#include <string_view>

constexpr size_t kSignatureTextSize = 41;  // 40 hex digits and a NUL
constexpr size_t kUuidTextSize = 37;       // 8-4-4-4-12 and a NUL
constexpr size_t kSignRequestMessageMax = 127;
constexpr size_t kDevidMax = 55;
constexpr size_t kDevidKeyMax = 119;
constexpr size_t kDevidMessageMax = 255;
constexpr size_t kFileDigestMessageMax = 127;
constexpr size_t kUuidInputLength = 12;

// HMAC-SHA1 under `key` over first + second (both present), as signature text into `out`.
void sign_texts(std::string_view key, const char* first, const char* second, char* out, size_t out_size);

// HMAC-MD5 under `key` over text + salt, as 8-4-4-4-12 lowercase hex into `out` (at least
// kUuidTextSize bytes).
void uuid_text(std::string_view key, std::string_view salt, std::string_view text, char* out);

// Whether two signature texts are equal, in time that does not depend on where they differ.
// Absent texts are never equal.
bool signature_equal(const char* a, const char* b);
