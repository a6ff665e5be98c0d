// SPDX-License-Identifier: MIT
#include "vantord/param/param_log.h"

namespace {

constexpr std::string_view kMask = "***";

// Replaces, after every occurrence of `lead`, the bytes up to the first byte for which
// `ends(byte, previous)` holds (or the end of the text).
template <typename Ends>
void mask_after(std::string* text, std::string_view lead, Ends ends) {
  size_t at = 0;
  while ((at = text->find(lead, at)) != std::string::npos) {
    size_t start = at + lead.size();
    size_t end = start;
    while (end < text->size() && !ends(*text, end, start)) ++end;
    text->replace(start, end - start, kMask);
    at = start + kMask.size();
  }
}

}  // namespace

std::string mask_request_text(std::string_view text) {
  std::string out(text);
  for (std::string_view name : {"id80004=", "id80007=", "active_toekn="})
    mask_after(&out, name, [](const std::string& t, size_t i, size_t) { return t[i] == '&'; });
  return out;
}

std::string mask_reply_text(std::string_view text) {
  std::string out(text);
  for (std::string_view name :
       {"\"password\":\"", "\"active_token\":\"", "\"token\":\"", "\"access_token\":\"", "\"id80011\":\""}) {
    // A JSON string ends at the first quote that is not escaped.
    mask_after(&out, name, [](const std::string& t, size_t i, size_t start) {
      if (t[i] != '"') return false;
      size_t backslashes = 0;
      while (i - backslashes > start && t[i - backslashes - 1] == '\\') ++backslashes;
      return backslashes % 2 == 0;
    });
  }
  return out;
}
