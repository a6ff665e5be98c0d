// SPDX-License-Identifier: MIT
// The key file shared with the daemon (section "Keys" of an INI file) and the checks made with it,
// for cloudsim and the package builder.
#pragma once
#include <cstddef>
#include <map>
#include <string>

class SimKeys {
 public:
  // Reads every "name=value" of section [Keys]; false when the file cannot be read.
  bool load(const std::string& path);
  std::string get(const std::string& name) const;

 private:
  std::map<std::string, std::string> keys_;
};

// The bytes as lowercase hex digits.
std::string hex_text(const unsigned char* p, size_t n);
// HMAC-SHA1 of msg under key, as 40 lowercase hex digits.
std::string hmac_sha1_hex(const std::string& key, const std::string& msg);
// Equal texts, compared in constant time for equal lengths.
bool same_secret(const std::string& a, const std::string& b);
