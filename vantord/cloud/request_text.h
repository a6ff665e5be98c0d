// SPDX-License-Identifier: MIT
// Outside text placed into request lines, and the bounded buffers the requests are built in.
// Paths have no bound of their own: a request fails only when the whole of it does not fit.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

// A single query value: escape_string's form with "&" and "=" escaped as well, so the value can
// neither end its field nor start another. Letters, digits, dots and dashes pass unchanged.
std::string escape_value(std::string_view text);
// A query string prepared by someone else (the web server's report): its "&" and "=" stay, but
// blanks, control characters, bytes of 128 and up and the characters "<>\{}|^` that cannot stand
// in a request line become %XX.
std::string escape_query_text(std::string_view text);

// vsnprintf into `out` (out_size bytes): 0, or 21 when the text would not fit (out emptied).
int format_bounded(char* out, size_t out_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
