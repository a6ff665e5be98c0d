// SPDX-License-Identifier: MIT
// DaemonSettings: every configuration value of the daemon and the cloud state kept beside it.
// Text fields are fixed-width and NUL-terminated; a value that does not fit is cut to width - 1.
// Threads read and write the text fields only through the accessors below, which take the one
// settings lock and copy, so no reader ever sees a half-written field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantord/core/mutex.h"

struct DaemonSettings {
  char version[16];
  char platform[16];
  char product_type[16];
  char product_version[16];
  char uptime[16];
  char cloudserver[64];
  char bind_status[32];
  char account_username[32];
  char account_password[32];
  char user_id[32];
  char device_id[64];
  char api_server[64];
  char accounts_server[64];
  char UMS_SERVER[64];
  char brisvane_server[64];
  char brisvane_token[64];
  char brisvane_service[16];
  char* brisvane_sipuser;    // owned copy or nullptr
  char* brisvane_sipserver;  // owned copy or nullptr
  char add_path_env[256];
  char add_lib_path_env[256];
  char dns1[16];
  char dns2[16];
  char dns3[16];
  char tcp_mss[8];
  char token[64];
  int32_t loglevel;
  int32_t checkcycle;
  int32_t conn_timeout;
  int32_t check_signature;
  char* pending_upgrade_report;  // owned copy or nullptr
  uint8_t download_failures;
  char active_token[64];
  char device_key[64];
  char active_state[32];
  char device_authcode[32];
  char authcode_state[32];
  char grantee_id[35];
};

// The settings lock: it guards the daemon's one record (settings.cc). Taken through SettingsLock
// and the accessors below, never by hand.
extern Mutex g_settings_mutex;

// The settings lock as a scope guard, and the only way to the record itself: for callers that
// read or change several fields as one unit, or a field the accessors below do not cover.
//   { SettingsLock s; s->download_failures++; }
// The analysis checks that the record is reached only while a SettingsLock is alive; a pointer
// kept past its scope it cannot see.
class SCOPED_CAPABILITY SettingsLock {
 public:
  SettingsLock() ACQUIRE(g_settings_mutex);
  ~SettingsLock() RELEASE();
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  DaemonSettings* get() const REQUIRES(g_settings_mutex);
  DaemonSettings* operator->() const REQUIRES(g_settings_mutex) { return get(); }
};

// Copy of a text field, taken under the settings lock.
template <size_t N>
std::string settings_get(char (DaemonSettings::*field)[N]);
// Stores `value` cut to N - 1 characters, under the settings lock.
template <size_t N>
void settings_set(char (DaemonSettings::*field)[N], std::string_view value);
// Owned text fields (nullptr reads as ""; an empty value stores nullptr).
std::string settings_get_owned(char* DaemonSettings::*field);
void settings_set_owned(char* DaemonSettings::*field, std::string_view value);
// Integer fields.
int32_t settings_get_int(int32_t DaemonSettings::*field);
void settings_set_int(int32_t DaemonSettings::*field, int32_t value);

// Copies `value` into a fixed field of `width` bytes, cut to width - 1 and NUL-terminated.
void copy_field(char* field, size_t width, std::string_view value);

// Loads the settings files into `s` (defaults for everything missing), logging every value.
// Takes no lock: start-up loads the daemon's record under a SettingsLock.
void settings_load(DaemonSettings* s);

// The run mode, tested by its prefix: "on", "ums", "off", "disable".
bool run_mode_is(const char* mode);

#include "vantord/core/settings/settings_impl.h"
