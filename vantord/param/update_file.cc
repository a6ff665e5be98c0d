// SPDX-License-Identifier: MIT
#include "vantord/param/update_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vantord/cloud/lifecycle.h"
#include "vantord/core/config/config.h"
#include "vantord/core/owners.h"
#include "vantord/core/paths.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/http/request_loop.h"

namespace {

using S = DaemonSettings;

template <size_t N>
void load_text(const char* path, const char* key, char (&out)[N]) {
  char value[kConfigLineMax + 1] = "";
  if (config_get(path, "Config", key, value, sizeof value) == 0) copy_field(out, N, value);
}

int32_t load_int(const char* path, const char* section, const char* key) {
  char value[32] = "";
  if (config_get(path, section, key, value, sizeof value) != 0 || value[0] == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(value, &end, 10);
  if (end == value || errno != 0 || v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

// Opens the update file when it can be trusted; -1 (and the file deleted) otherwise, -2 when
// there is none.
int open_trusted(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return -2;
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return fd;
  ZERR("Update Config file %s is not a regular file of root writable by root alone, ignored", path.c_str());
  if (fd >= 0) close(fd);
  unlink(path.c_str());
  return -1;
}

// Stores a value in the settings file; false when the file refuses it (logged by the store), and
// then the value is not applied at all. A failed write applies it for this run only.
bool store(const char* section, const char* key, const std::string& value) {
  int rc = config_set(paths().settings_ini.c_str(), section, key, value);
  return rc != CONFIG_BAD_VALUE && rc != CONFIG_TOO_LONG;
}

void apply(const DaemonSettings& u) {
  // Run mode: the cloud agent follows it at once; the thread set at the next start.
  if (u.cloudserver[0] && settings_get(&S::cloudserver) != u.cloudserver &&
      store("Config", "cloudserver", u.cloudserver)) {
    settings_set(&S::cloudserver, u.cloudserver);
    app_action("nimbard", std::strcmp(u.cloudserver, "off") == 0 ? "stop" : "restart");
    zd_log(ZD_SYSTEM, 1, nullptr, 0, " nimbard %s since autoupd update", u.cloudserver);
  }
  // A new token that the settings file refuses is not taken, and nothing runs for it.
  const bool new_token = u.active_token[0] && settings_get(&S::active_token) != u.active_token;
  if (new_token && store("Config", "active_token", u.active_token)) {
    settings_set(&S::active_token, u.active_token);
    zd_log(ZD_SYSTEM, 1, nullptr, 0, " active_token changed since autoupd update");
  }
  if (u.active_token[0] && settings_get(&S::active_token) == u.active_token) {
    if (settings_get(&S::active_state).rfind("true", 0) != 0 || settings_get(&S::device_key).empty()) {
      zd_log(ZD_SYSTEM, 0, nullptr, 0, " this device need active.");
      vantord_api(nullptr, "active");
    }
    if (settings_get(&S::bind_status).rfind("true", 0) != 0) {
      int rc = vantord_api(nullptr, "bind_actoken");
      if (rc != 0) zd_log(ZD_SYSTEM, 1, nullptr, 0, " bind failed by active_token, rc = %d", rc);
    }
  }
  if (u.conn_timeout > 0 && settings_get_int(&S::conn_timeout) != u.conn_timeout) {
    settings_set_int(&S::conn_timeout, u.conn_timeout);
    store("Config", "conn_timeout", std::to_string(u.conn_timeout));
    zd_log(ZD_SYSTEM, 1, nullptr, 0, " conn_timeout change to %d since autoupd update", u.conn_timeout);
  }
  // The 600-second minimum of the check cycle applies at the next start, not here.
  if (u.checkcycle > 0 && settings_get_int(&S::checkcycle) != u.checkcycle) {
    settings_set_int(&S::checkcycle, u.checkcycle);
    store("Update", "checkcycle", std::to_string(u.checkcycle));
    zd_log(ZD_SYSTEM, 1, nullptr, 0, " checkcycle change to %d since autoupd update", u.checkcycle);
  }
  if (u.api_server[0] && settings_get(&S::api_server) != u.api_server && store("Config", "api_server", u.api_server)) {
    settings_set(&S::api_server, u.api_server);
    zd_log(ZD_SYSTEM, 1, nullptr, 0, " api_server change to %s since autoupd update", u.api_server);
    forget_api_server();
  }
  if (u.accounts_server[0] && settings_get(&S::accounts_server) != u.accounts_server &&
      store("Config", "accounts_server", u.accounts_server)) {
    settings_set(&S::accounts_server, u.accounts_server);
    zd_log(ZD_SYSTEM, 1, nullptr, 0, " accounts_server change to %s since autoupd update", u.accounts_server);
    forget_accounts_server();
  }
}

}  // namespace

void update_load(DaemonSettings* s, const char* path, const char* shown_path) {
  zd_log_plain(ZD_SYSTEM, 5, " - get Update Config from %s", shown_path ? shown_path : path);
  load_text(path, "cloudserver", s->cloudserver);
  load_text(path, "active_token", s->active_token);
  load_text(path, "api_server", s->api_server);
  load_text(path, "accounts_server", s->accounts_server);
  s->conn_timeout = load_int(path, "Config", "conn_timeout");
  s->checkcycle = load_int(path, "Update", "checkcycle");
}

void handle_update_config() {
  const std::string& path = paths().update_ini;
  const int opened = open_trusted(path);
  if (opened == -2) {
    zd_log(ZD_SERVICE, 7, "handle_update_config", __LINE__, "Update Config file %s not exist", path.c_str());
    return;
  }
  if (opened < 0) return;
  UniqueFd fd(opened);
  // Read through the descriptor that was checked, so the file cannot be swapped in between.
  const std::string checked = "/proc/self/fd/" + std::to_string(fd.get());
  const auto scratch = std::make_unique<DaemonSettings>();
  update_load(scratch.get(), checked.c_str(), path.c_str());
  fd.reset();
  zd_log(ZD_SERVICE, 5, "handle_update_config", __LINE__, "Update Config %s,%s,%s", scratch->cloudserver,
         scratch->api_server, scratch->accounts_server);
  apply(*scratch);
  unlink(path.c_str());
}
