// SPDX-License-Identifier: MIT
#include "vantord/core/settings/keys.h"

#include "vantord/core/config/config.h"
#include "vantord/core/mutex.h"
#include "vantord/core/paths.h"
#include "vantord/core/zd_log/zd_log.h"

namespace {
Mutex g_keys_mutex;
DaemonKeys g_keys GUARDED_BY(g_keys_mutex);
}  // namespace

int keys_load(const char* path) {
  std::string file = path ? path : paths().key_file;
  DaemonKeys k;
  struct {
    const char* name;
    std::string* field;
  } const entries[] = {
      {"device_sign_key", &k.device_sign_key},
      {"package_sign_key", &k.package_sign_key},
      {"uuid_key", &k.uuid_key},
      {"uuid_salt", &k.uuid_salt},
      {"oauth_client_id", &k.oauth_client_id},
      {"oauth_client_secret", &k.oauth_client_secret},
  };
  int found = 0;
  for (const auto& e : entries) {
    char value[kConfigLineMax + 1] = "";
    // An empty value counts as missing, and the log names the key but not its value.
    if (config_get(file.c_str(), "Keys", e.name, value, sizeof value) == 0 && value[0]) {
      *e.field = value;
      ++found;
    } else {
      zd_log_error("keys_load", __LINE__, "key %s missing in %s", e.name, file.c_str());
    }
  }
  // Runs even when keys are missing, so a key gone from the file does not survive from an earlier
  // load.
  keys_set(k);
  return found;
}

DaemonKeys daemon_keys() {
  MutexLock lock(g_keys_mutex);
  return g_keys;
}

void keys_set(const DaemonKeys& keys) {
  MutexLock lock(g_keys_mutex);
  g_keys = keys;
}
