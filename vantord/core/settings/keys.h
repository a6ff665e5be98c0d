// SPDX-License-Identifier: MIT
// The daemon's keys, read at start from the key file beside the settings
// (/var/config/cloud/vantord_keys.ini, section "Keys", mode 0600). Never compiled in, never logged.
#pragma once
#include <string>

struct DaemonKeys {
  std::string device_sign_key;      // key "device_sign_key": 64 Base64-alphabet characters
  std::string package_sign_key;     // key "package_sign_key": 64 Base64-alphabet characters
  std::string uuid_key;             // key "uuid_key": 11 letters and digits
  std::string uuid_salt;            // key "uuid_salt": 39 lowercase hex digits
  std::string oauth_client_id;      // key "oauth_client_id"
  std::string oauth_client_secret;  // key "oauth_client_secret"
};

// Loads the key file at `path` (paths().key_file when nullptr). Missing keys stay empty and are
// logged by name. Returns the number of keys found.
int keys_load(const char* path = nullptr);
// The keys loaded last (all empty before keys_load).
DaemonKeys daemon_keys();
// Replaces the keys in memory (tests).
void keys_set(const DaemonKeys& keys);
