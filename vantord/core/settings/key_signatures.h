// SPDX-License-Identifier: MIT
// The signature recipes under the daemon's keys (keys.h): the request, device and package
// signatures and the identifier derived with the uuid key, over the arithmetic of
// digest/signature.h. Every recipe returns 0, or -1 when a key is missing, an input is absent or
// over its limit (refused whole, never cut), or the operation named below fails; a missing key
// and a refused input are logged.
#pragma once
#include <cstddef>

#include "vantord/digest/signature.h"

// Kind 1: device signing key over first + second. Any other kind: -1.
int sign_request(int kind, const char* first, const char* second, char* out, size_t out_size);
// Device signing key followed by the device id, over first + second.
int sign_with_devid(const char* device_id, const char* first, const char* second, char* out, size_t out_size);
// Package signing key over first + second.
int sign_file_digest(const char* first, const char* second, char* out, size_t out_size);
// sign_file_digest of the file's MD5 (32 lowercase hex) followed by `text`; -1 when the file
// cannot be read.
int file_signature(const char* path, const char* text, char* out, size_t out_size);
// HMAC-MD5 under the uuid key over text + uuid salt, as 8-4-4-4-12 lowercase hex into `out`
// (at least kUuidTextSize bytes). -1, with nothing written, unless text has exactly 12 characters.
int derive_uuid(const char* text, char* out);
