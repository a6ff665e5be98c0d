// File download over HTTP or HTTPS into a local file, through a 2048-byte buffer, following at
// most four 302 redirects on the same connection.
#pragma once

// 0 when the exchange ended (the file may still be empty or partial: the caller verifies it),
// -1 file not creatable or a URL that is neither http:// nor https://, -2 host not resolved
// (plain) or redirect limit exceeded, -3 connection not opened, -4 request not sent.
int get_file(const char* url, const char* path);
int http_get_file(const char* url, const char* path);
int https_get_file(const char* url, const char* path);
