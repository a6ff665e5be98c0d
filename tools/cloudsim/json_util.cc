// SPDX-License-Identifier: MIT
#include "json_util.h"

#include <cstring>

JsonPtr json_parse(const std::string& text) {
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  json_object* o = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
  // Success alone is not enough, since the tokener stops after the first value: "{}x" parses, but
  // ends at 2 of 3 bytes and is refused.
  bool whole = json_tokener_get_error(tok) == json_tokener_success &&
               static_cast<size_t>(json_tokener_get_parse_end(tok)) == text.size();
  json_tokener_free(tok);
  if (!whole) {
    json_object_put(o);
    return nullptr;
  }
  return JsonPtr(o);
}

std::string sim_json_text(json_object* o) {
  return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// A null or non-object o counts as having no members, so lookups can be chained. A member holding
// JSON null also reads as absent.
json_object* json_get(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (o == nullptr || !json_object_is_type(o, json_type_object)) return nullptr;
  return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

std::string json_str(json_object* o, const char* key) {
  json_object* v = json_get(o, key);
  if (v == nullptr || !json_object_is_type(v, json_type_string)) return "";
  return std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
}

void json_set_string(json_object* o, const char* key, const std::string& value) {
  json_object_object_add(o, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

void json_set_int(json_object* o, const char* key, long value) {
  json_object_object_add(o, key, json_object_new_int64(value));
}

void json_set(json_object* o, const char* key, json_object* value) { json_object_object_add(o, key, value); }

// A member of another type is replaced and its old value released.
json_object* json_child(json_object* o, const char* key) {
  json_object* v = json_get(o, key);
  if (v != nullptr && json_object_is_type(v, json_type_object)) return v;
  v = json_object_new_object();
  json_object_object_add(o, key, v);
  return v;
}
