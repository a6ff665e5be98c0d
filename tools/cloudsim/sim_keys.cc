// SPDX-License-Identifier: MIT
#include "sim_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>

bool SimKeys::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#' || line[b] == ';') continue;
    if (line[b] == '[') {
      size_t e = line.find(']', b);
      section = e == std::string::npos ? "" : line.substr(b + 1, e - b - 1);
      continue;
    }
    size_t eq = line.find('=', b);
    if (section != "Keys" || eq == std::string::npos) continue;
    std::string name = line.substr(b, eq - b);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    keys_[name] = line.substr(eq + 1);
  }
  return true;
}

std::string SimKeys::get(const std::string& name) const {
  auto it = keys_.find(name);
  return it == keys_.end() ? "" : it->second;
}

std::string hex_text(const unsigned char* p, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(hex[p[i] >> 4]);
    out.push_back(hex[p[i] & 15]);
  }
  return out;
}

std::string hmac_sha1_hex(const std::string& key, const std::string& msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), md, &len);
  return hex_text(md, len);
}

bool same_secret(const std::string& a, const std::string& b) {
  // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
