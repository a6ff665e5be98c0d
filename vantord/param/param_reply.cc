// SPDX-License-Identifier: MIT
#include "vantord/param/param_reply.h"

#include "vantord/core/owners.h"

namespace {
constexpr int kTextFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
}

std::string json_quote(std::string_view text) {
  JsonPtr s(json_object_new_string_len(text.data(), static_cast<int>(text.size())));
  // An empty literal keeps the surrounding reply valid JSON.
  if (!s) return "\"\"";
  return json_object_to_json_string_ext(s.get(), kTextFlags);
}

const char* result_text(int code) { return code == 0 ? "ok" : "error"; }

std::string result_reply(int code) {
  return std::string("{\"result\":\"") + result_text(code) + "\",\"code\":" + std::to_string(code) + "}";
}

std::string json_text(json_object* value) {
  // The text belongs to the json-c object, so it is copied before the caller frees that.
  const char* t = json_object_to_json_string_ext(value, kTextFlags);
  return t ? t : "null";
}
