// SPDX-License-Identifier: MIT
// File download over HTTP or HTTPS into a local file, through a 2048-byte buffer, following at
// most four 302 redirects on the same connection.
#pragma once

// 0 when the exchange ended (the file may still be empty or partial: the caller verifies it),
// -1 file not creatable or a URL that is neither http:// nor https://, -2 host not resolved
// (plain) or redirect limit exceeded, -3 connection not opened, -4 request not sent.
// With `max_size` >= 0 the transfer ends once the body passes that many bytes: the file then
// holds max_size + 1 bytes, so that it is seen to be too long.
int get_file(const char* url, const char* path, long long max_size = -1);
int http_get_file(const char* url, const char* path, long long max_size = -1);
int https_get_file(const char* url, const char* path, long long max_size = -1);
