// SPDX-License-Identifier: MIT
#include "vantord/http/log_mask.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

const char* const kSecretNames[] = {"authorization", "password", "token", "access_token", "active_token", "device_key",
                                    "refresh_token", "secret",
                                    // the hosted PBX cloud's activation token and verification code
                                    "x-bvc-activetoken", "vcode"};

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Masks from `from` up to (not including) the first byte of `stops` or the end; returns the end.
size_t mask_until(std::string& s, size_t from, const char* stops) {
  size_t i = from;
  while (i < s.size() && std::strchr(stops, s[i]) == nullptr) s[i++] = '*';
  return i;
}

// Masks a JSON string value starting at its opening quote; returns the position after it.
size_t mask_json_string(std::string& s, size_t quote) {
  size_t i = quote + 1;
  while (i < s.size() && s[i] != '"') {
    if (s[i] == '\\' && i + 1 < s.size()) s[i++] = '*';
    s[i++] = '*';
  }
  return i;
}

// At s[i] stands a secret's name of length n: masks its value when one follows. Returns where
// scanning goes on.
size_t mask_value(std::string& s, size_t i, size_t n) {
  size_t j = i + n;
  bool quoted = i > 0 && s[i - 1] == '"' && j < s.size() && s[j] == '"';
  if (quoted) ++j;
  if (j >= s.size()) return j;
  if (!quoted && s[j] == '=') return mask_until(s, j + 1, "&\" \t\r\n");
  if (s[j] != ':' && !(quoted && (s[j] == ' ' || s[j] == '\t'))) return j;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  if (quoted) {
    if (j >= s.size() || s[j] != ':') return j;
    ++j;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;
    if (j < s.size() && s[j] == '"') return mask_json_string(s, j);
    return mask_until(s, j, ",}] \t\r\n");
  }
  ++j;  // the header's colon
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  return mask_until(s, j, "\r\n");
}

}  // namespace

std::string mask_secrets(const char* text, size_t len) {
  std::string s(text, len);
  for (size_t i = 0; i < s.size();) {
    size_t next = i + 1;
    if (i == 0 || !is_name_char(s[i - 1])) {
      for (const char* name : kSecretNames) {
        size_t n = std::strlen(name);
        if (i + n <= s.size() && strncasecmp(s.c_str() + i, name, n) == 0 &&
            (i + n == s.size() || !is_name_char(s[i + n]))) {
          next = mask_value(s, i, n);
          if (next <= i) next = i + 1;
          break;
        }
      }
    }
    i = next;
  }
  return s;
}
