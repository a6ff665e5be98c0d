// SPDX-License-Identifier: MIT
#include "vantord/cloud/request_text.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "vantord/cloud/reply.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/digest/encoding.h"

namespace {
void append_escaped(std::string* out, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(hex[c >> 4]);
  out->push_back(hex[c & 15]);
}
}  // namespace

std::string escape_value(std::string_view text) {
  std::string in(text);  // escape_string takes a terminated text
  // Room for every byte to become three characters, plus the NUL.
  std::vector<char> buf(in.size() * 3 + 1);
  escape_string(in.c_str(), buf.data());
  std::string out;
  // This second pass leaves "%" alone, so escapes already written are not escaped twice; "&"
  // becomes %26.
  for (const char* p = buf.data(); *p; ++p) {
    if (*p == '&' || *p == '=')
      append_escaped(&out, static_cast<unsigned char>(*p));
    else
      out.push_back(*p);
  }
  return out;
}

std::string escape_query_text(std::string_view text) {
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The range test runs first because strchr would also match a NUL byte.
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\{}|^`", ch) != nullptr)
      append_escaped(&out, c);
    else
      out.push_back(ch);
  }
  return out;
}

int format_bounded(char* out, size_t out_size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(out, out_size, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= out_size) {
    zd_log_error("format_bounded", __LINE__, "request text of %d characters does not fit in %zu bytes", n, out_size);
    if (out_size) out[0] = '\0';
    return RESULT_NOT_SENT;
  }
  return 0;
}
