// SPDX-License-Identifier: MIT
// The reading of the cloud's JSON replies: the numeric "code" and the named values that go into
// the settings. The Cloud API Client's result codes are those of core/result.h.
#pragma once
#include <json-c/json.h>

#include <cstddef>
#include <memory>
#include <string>

#include "vantord/core/owners.h"
#include "vantord/core/result.h"
#include "vantord/core/settings/settings.h"

// The text of member `name`: at the top level, else in the first element of the array
// "devices". A string gives its characters, any other value its compact JSON text; JSON null
// counts as absent. 0, or -1 when the reply is not an object or the member is absent.
int get_param_text(json_object* reply, const char* name, std::string* out);
// The same into `out` (out_size bytes), cut to out_size - 1 characters. 0 or -1 (out unchanged).
int get_param_from_json_resp(json_object* reply, const char* name, char* out, size_t out_size);
// The reply's "code" as a number (leading digits; a text without them reads 0), logged with its
// "message"; 92 when there is no reply, no "code", an empty one, one longer than 15 characters
// or a number beyond the integer range.
int get_response_code_from_json_resp(json_object* reply);

// How a reply value longer than its settings field is taken: display texts are cut, credentials
// and ids are refused.
enum Fit : int { FIT_CUT, FIT_REFUSE };
constexpr int kValueAbsent = -1;
constexpr int kValueTooLong = -2;

// Stores member `name` in a settings field: 0 stored, kValueAbsent (field unchanged), or
// kValueTooLong for a refused value (field unchanged, logged).
template <size_t N>
int store_reply_value(json_object* reply, const char* name, char (DaemonSettings::*field)[N], Fit fit);
// Whether member `name` is absent or fits in `width` - 1 characters.
bool reply_value_fits(json_object* reply, const char* name, size_t width);
// Whether member `name` is absent or can be stored as the settings file's entry `key` (no
// line-ending byte, no final "+"); a value that cannot is logged.
bool reply_value_storable(json_object* reply, const char* name, const char* key);

#include "vantord/cloud/reply_impl.h"
