// SPDX-License-Identifier: MIT
// Reply texts of the Parameter Service. Every substituted string is written as a JSON string
// (quoted and escaped), so a value holding `"` or `\` can neither break a reply nor add keys;
// plain values give exactly the fixed texts the web pages expect.
#pragma once
#include <json-c/json.h>

#include <string>
#include <string_view>

#include "vantord/cloud/reply.h"

// `text` as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);
// "ok" for code 0, else "error".
const char* result_text(int code);
// {"result":"%s","code":%d}
std::string result_reply(int code);
// The compact text of a JSON value built with json-c (no blanks, "/" unescaped).
std::string json_text(json_object* value);
