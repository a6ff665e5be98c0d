// SPDX-License-Identifier: MIT
// The hosted PBX cloud: activation of the device by QR code or verification code, then its SIP
// configuration, SIP registration status and extension list. Each operation signs its request
// with the device id, uses a connection of its own and closes it.
//
// Results: 0, 33 when the service is switched off, 23 without a MAC address, 21 when the request
// cannot be built, a connect result (11 to 14) or exchange failure (15, 22), 32 for a refused
// activation, 92 for an access token longer than its field, otherwise the reply's code.
#pragma once
#include <cstddef>

constexpr size_t kActiveTokenMax = 10;  // characters of the QR activation token
constexpr size_t kExtensionsTextSize = 1024;
constexpr size_t kJoinPrefixSize = 12;

// Writes the QR image to /tmp/web/bvkkxqr.png; `token` (token_size >= 11 bytes, zero-filled)
// receives the activation token that names the QR code. A reply of 4096 bytes or more, or one
// cut short, holds no usable image: 22, the token left empty.
int brisvane_active_qr(char* token, size_t token_size);
// Asks whether the QR code of `active_token` was confirmed; on 0 the access token is stored.
int brisvane_check_qr_active_status(const char* active_token);
// Activation with a verification code; on 0 the access token is stored, a refusal clears it.
int brisvane_active(const char* vcode);
// Writes the "sip_config" object of the reply to /var/config/cloud/sip.config.
int brisvane_get_kx_config();
// Writes the "sip_status" object of the reply to /tmp/brisvanesip.status.
int brisvane_get_kx_sipstatus();
// At most 100 extensions from index `start` (a decimal text) as JSON text, and the join prefix
// (cut to its buffer). A list longer than its buffer keeps as many whole extensions as fit.
int brisvane_get_kx_extensions(const char* start, char* extensions, size_t extensions_size, char* prefix,
                               size_t prefix_size);

// The activation token in a response head: the value of the header "X-Bvc-Activetoken" (at the
// start of a line, name in any case, blanks after the colon skipped), at most 10 characters,
// ending at CR, LF or the end of the head. 0 with `out` filled (cut to out_size - 1), or -1.
int qr_active_token(const char* head, char* out, size_t out_size);
