// SPDX-License-Identifier: MIT
// json-c behind the daemon's own holder (JsonPtr), and the few operations cloudsim needs.
#pragma once
#include <json-c/json.h>

#include <string>

#include "vantord/core/owners.h"

inline JsonPtr json_new_object() { return JsonPtr(json_object_new_object()); }
// Parses a whole text; nullptr when it is not JSON.
JsonPtr json_parse(const std::string& text);
// Compact text, "/" not escaped.
std::string sim_json_text(json_object* o);

// Members of an object (nullptr when absent); the set_* replace a member.
json_object* json_get(json_object* o, const char* key);
// A member's string ("" when absent or not a string).
std::string json_str(json_object* o, const char* key);
void json_set_string(json_object* o, const char* key, const std::string& value);
void json_set_int(json_object* o, const char* key, long value);
void json_set(json_object* o, const char* key, json_object* value);  // takes ownership
// The object member `key` of o, created empty when absent (or not an object).
json_object* json_child(json_object* o, const char* key);
