// SPDX-License-Identifier: MIT
#include "vantord/cloud/reply.h"

#include <climits>
#include <cstring>

#include "vantord/core/config/config.h"

namespace {
constexpr size_t kCodeTextSize = 16;

// The result is borrowed from `o`: no reference is taken, so it must not be released and lasts
// only as long as the reply.
json_object* member(json_object* o, const char* name) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, name, &v) || v == nullptr) return nullptr;  // JSON null reads as absent
  return v;
}
}  // namespace

// A top-level member wins over "devices", and only the first device is consulted. *out is written
// on success alone, so the caller's earlier text survives a -1.
int get_param_text(json_object* reply, const char* name, std::string* out) {
  if (reply == nullptr || name == nullptr || !json_object_is_type(reply, json_type_object)) return -1;
  json_object* v = member(reply, name);
  if (v == nullptr) {
    json_object* devices = member(reply, "devices");
    json_object* first = devices != nullptr && json_object_is_type(devices, json_type_array)
                             ? json_object_array_get_idx(devices, 0)
                             : nullptr;
    if (first == nullptr) {
      zd_log(ZD_API, 0, "get_param_from_json_resp", __LINE__, "WARNING!!! Not find this device in cloud platform");
      return -1;
    }
    if (!json_object_is_type(first, json_type_object)) return -1;
    v = member(first, name);
    if (v == nullptr) return -1;
  }
  // A string is taken bare, without its JSON quotes; the number 7 becomes the text 7.
  if (json_object_is_type(v, json_type_string))
    *out = json_object_get_string(v);
  else
    *out = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  return 0;
}

int get_param_from_json_resp(json_object* reply, const char* name, char* out, size_t out_size) {
  std::string v;
  if (out == nullptr || out_size == 0 || get_param_text(reply, name, &v) != 0) return -1;
  copy_field(out, out_size, v);
  return 0;
}

int get_response_code_from_json_resp(json_object* reply) {
  std::string code;
  if (get_param_text(reply, "code", &code) != 0 || code.empty()) return CLOUD_NO_CODE;
  if (code.size() > kCodeTextSize - 1) {
    zd_log_error("get_response_code_from_json_resp", __LINE__, "response code of %zu characters, not usable",
                 code.size());
    return CLOUD_NO_CODE;
  }
  // The message stands beside the code at the top level (no device-list lookup, so no warning).
  json_object* m = member(reply, "message");
  std::string message = m == nullptr ? "(null)"
                        : json_object_is_type(m, json_type_string)
                            ? json_object_get_string(m)
                            : json_object_to_json_string_ext(m, JSON_C_TO_STRING_PLAIN);
  zd_log(ZD_API, 0, "get_response_code_from_json_resp", __LINE__, "response code:%s, message:%s", code.c_str(),
         message.c_str());
  // Leading digits after an optional sign, as a plain decimal conversion reads them.
  size_t i = 0;
  bool negative = false;
  if (code[i] == '-' || code[i] == '+') negative = code[i++] == '-';
  long long value = 0;
  for (; i < code.size() && code[i] >= '0' && code[i] <= '9'; ++i) {
    value = value * 10 + (code[i] - '0');
    // Tested after every digit, so at most INT_MAX enters the next multiplication and value cannot
    // overflow. The sign comes later, so -2147483648 is refused too.
    if (value > INT_MAX) return CLOUD_NO_CODE;
  }
  return static_cast<int>(negative ? -value : value);
}

// `width` includes the terminating NUL and must be at least 1: width - 1 is unsigned, and 0 would
// let any length pass.
bool reply_value_fits(json_object* reply, const char* name, size_t width) {
  std::string v;
  return get_param_text(reply, name, &v) != 0 || v.size() <= width - 1;
}

bool reply_value_storable(json_object* reply, const char* name, const char* key) {
  std::string v;
  if (get_param_text(reply, name, &v) != 0) return true;
  int rc = config_check_entry(key, v);
  if (rc == 0) return true;
  ZERR("reply value %s cannot be stored in the settings file, rc=%d", name, rc);
  return false;
}
