// SPDX-License-Identifier: MIT
#include "vantord/core/settings/settings.h"

#include <cstdlib>
#include <cstring>

#include "vantord/core/config/config.h"
#include "vantord/core/paths.h"
#include "vantord/core/zd_log/zd_log.h"

Mutex g_settings_mutex;

namespace {

DaemonSettings g_settings GUARDED_BY(g_settings_mutex){};  // the daemon's one record, zero-filled at start

// The record for the holder of the lock, and the only use of g_settings: the analysis does not
// follow the member pointers and array decays of the accessors, but it checks this call.
DaemonSettings& locked_settings() REQUIRES(g_settings_mutex) { return g_settings; }

// One value of the settings file; false when missing, unreadable or empty.
bool read_value(const std::string& file, const char* section, const char* key, char* out, size_t width) {
  char value[kConfigLineMax + 1] = "";
  if (config_get(file.c_str(), section, key, value, sizeof value) != 0 || value[0] == '\0') return false;
  // `out` is written only on success; on false the caller supplies the default.
  copy_field(out, width, value);
  return true;
}

// N comes from the array itself, so the cut always matches the field, for the default as well.
template <size_t N>
void read_text(const std::string& file, const char* key, char (&out)[N], const char* def = "") {
  if (!read_value(file, "Config", key, out, N)) copy_field(out, N, def);
}

// Numbers use a plain decimal conversion: text that is not a number reads as 0.
int32_t read_int(const std::string& file, const char* section, const char* key, int32_t def) {
  char value[32];
  if (!read_value(file, section, key, value, sizeof value)) return def;
  return static_cast<int32_t>(std::atoi(value));
}

// The caller owns the result and must release it with free().
char* read_owned(const std::string& file, const char* key) {
  char value[32];  // at most 31 characters
  if (!read_value(file, "Config", key, value, sizeof value)) return nullptr;
  return strdup(value);
}

}  // namespace

SettingsLock::SettingsLock() { g_settings_mutex.lock(); }
SettingsLock::~SettingsLock() { g_settings_mutex.unlock(); }
DaemonSettings* SettingsLock::get() const { return &locked_settings(); }

void copy_field(char* field, size_t width, std::string_view value) {
  // Without this check width - 1 would wrap to a huge length.
  if (width == 0) return;
  // A 20-character value for a 16-byte field gives n = 15, with the NUL in field[15].
  size_t n = value.size() < width - 1 ? value.size() : width - 1;
  if (n) std::memcpy(field, value.data(), n);
  field[n] = '\0';
}

std::string settings_get_owned(char* DaemonSettings::*field) {
  MutexLock lock(g_settings_mutex);
  const char* v = locked_settings().*field;
  return v ? v : "";
}

void settings_set_owned(char* DaemonSettings::*field, std::string_view value) {
  char* copy = value.empty() ? nullptr : strndup(value.data(), value.size());
  char* old;
  {
    MutexLock lock(g_settings_mutex);
    old = locked_settings().*field;
    locked_settings().*field = copy;
  }
  free(old);
}

int32_t settings_get_int(int32_t DaemonSettings::*field) {
  MutexLock lock(g_settings_mutex);
  return locked_settings().*field;
}

void settings_set_int(int32_t DaemonSettings::*field, int32_t value) {
  MutexLock lock(g_settings_mutex);
  locked_settings().*field = value;
}

bool run_mode_is(const char* mode) {
  size_t n = std::strlen(mode);
  MutexLock lock(g_settings_mutex);
  return std::strncmp(locked_settings().cloudserver, mode, n) == 0;
}

void settings_load(DaemonSettings* s) {
  const std::string& ini = paths().settings_ini;

  zd_log_plain(ZD_SYSTEM, 1, " - using /var/config/cloud/vantord.ini");
  read_text(ini, "cloudserver", s->cloudserver);
  zd_log_plain(ZD_SYSTEM, 1, " cloudserver=%s", s->cloudserver);
  s->loglevel = read_int(ini, "Config", "loglevel", 1);
  zd_log_plain(ZD_SYSTEM, 1, " loglevel=%d", s->loglevel);
  read_text(ini, "api_server", s->api_server, VT_DEFAULT_API_SERVER);
  zd_log_plain(ZD_SYSTEM, 1, " api_server=%s", s->api_server);
  read_text(ini, "accounts_server", s->accounts_server, VT_DEFAULT_ACCOUNTS_SERVER);
  zd_log_plain(ZD_SYSTEM, 1, " accounts_server=%s", s->accounts_server);
  read_text(paths().nimbard_ini, "UMS_SERVER", s->UMS_SERVER);
  zd_log_plain(ZD_SYSTEM, 1, " UMS_SERVER=%s", s->UMS_SERVER);
  read_text(ini, "brisvane_server", s->brisvane_server, VT_DEFAULT_BRISVANE_SERVER);
  zd_log_plain(ZD_SYSTEM, 1, " brisvane_server=%s", s->brisvane_server);
  read_text(ini, "brisvane_token", s->brisvane_token);
  zd_log_plain(ZD_SYSTEM, 1, " brisvane_token length %d", static_cast<int>(std::strlen(s->brisvane_token)));
  read_text(ini, "brisvane_service", s->brisvane_service, "off");
  zd_log_plain(ZD_SYSTEM, 1, " brisvane_service=%s", s->brisvane_service);
  free(s->brisvane_sipuser);
  s->brisvane_sipuser = read_owned(ini, "brisvane_sipuser");
  free(s->brisvane_sipserver);
  s->brisvane_sipserver = read_owned(ini, "brisvane_sipserver");
  read_text(ini, "add_path_env", s->add_path_env);
  zd_log_plain(ZD_SYSTEM, 1, " add_path_env=%s", s->add_path_env);
  read_text(ini, "add_lib_path_env", s->add_lib_path_env);
  zd_log_plain(ZD_SYSTEM, 1, " add_lib_path_env=%s", s->add_lib_path_env);
  read_text(ini, "dns1", s->dns1, VT_DEFAULT_DNS1);
  read_text(ini, "dns2", s->dns2, VT_DEFAULT_DNS2);
  read_text(ini, "dns3", s->dns3, VT_DEFAULT_DNS3);
  zd_log_plain(ZD_SYSTEM, 1, " dns1=%s", s->dns1);
  zd_log_plain(ZD_SYSTEM, 1, " dns2=%s", s->dns2);
  zd_log_plain(ZD_SYSTEM, 1, " dns3=%s", s->dns3);
  read_text(ini, "tcp_mss", s->tcp_mss);
  zd_log_plain(ZD_SYSTEM, 1, " tcp_mss=%s", s->tcp_mss);
  read_text(ini, "active_token", s->active_token);
  read_text(ini, "active_state", s->active_state);
  read_text(ini, "device_key", s->device_key);
  zd_log_plain(ZD_SYSTEM, 1, " active_token length %d", static_cast<int>(std::strlen(s->active_token)));
  zd_log_plain(ZD_SYSTEM, 1, " active_state=%s", s->active_state);
  zd_log_plain(ZD_SYSTEM, 1, " device_key length %d", static_cast<int>(std::strlen(s->device_key)));
  s->check_signature = read_int(ini, "Config", "check_signature", 1);
  zd_log_plain(ZD_SYSTEM, 1, " check_signature=%d", s->check_signature);
  s->conn_timeout = read_int(ini, "Config", "conn_timeout", 15);
  zd_log_plain(ZD_SYSTEM, 1, " conn_timeout=%d", s->conn_timeout);
  s->checkcycle = read_int(ini, "Update", "checkcycle", 43200);
  if (s->checkcycle < 600) {
    zd_log_plain(ZD_SYSTEM, 1, " checkcycle minimum 600 seconds");
    s->checkcycle = 600;
  }
  zd_log_plain(ZD_SYSTEM, 1, " checkcycle=%d", s->checkcycle);
}
