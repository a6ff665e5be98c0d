// SPDX-License-Identifier: MIT
// cloudsim's state: one JSON document (devices, bindings, tokens, accounts, hosted-PBX records,
// upgrade offers) kept in STATE/state.json and rewritten crash-safely after every change.
//
//   "devices":  { ID: { "mac", "platform", "product_type", "device_key", "active_state",
//                       "bind_status", "user_id", "boot_uptime", "reported": {name: value},
//                       "upgrades": [ {app_name, version, to_version, upgrade_result} ],
//                       "authcode", "grantee_id" } }
//   "macs":     { MAC: ID }
//   "accounts": { USER: { "password", "user_id" } }
//   "account_tokens":    { TOKEN: USER }      (handed out by the OAuth2 password grant)
//   "activation_tokens": { TOKEN: USER }      (seeded: what a user enters on the device)
//   "pbx": { "qr": { ACTIVE_TOKEN: { "mac", "device_id", "checks" } },
//            "vcodes": { CODE: true },
//            "tokens": { ACCESS_TOKEN: { "mac", "device_id", "user", "server", "password" } },
//            "extensions": [ { "number", "name" } ], "join_prefix" }
//   "offers":   { APP: { ...the "data" object of an upgrade offer... } }
#pragma once
#include <mutex>
#include <string>

#include "json_util.h"

class SimState {
 public:
  // Loads DIR/state.json (an empty state when it does not exist); false when it is not JSON.
  bool load(const std::string& dir);
  // Rewrites the file: temporary file beside it, fsync, rename. False on failure.
  bool save();
  json_object* root() { return root_.get(); }
  json_object* section(const char* name) { return json_child(root_.get(), name); }
  std::mutex& mutex() { return mutex_; }

 private:
  std::string path_;
  JsonPtr root_;
  std::mutex mutex_;
};
