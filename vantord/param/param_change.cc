// SPDX-License-Identifier: MIT
// gw.config.set and gw.boa.report: the settings of the cloud pages, and the web server's report.
#include <cstdlib>
#include <cstring>
#include <string>

#include "vantord/core/config/config.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/param/param_calls.h"
#include "vantord/param/param_handlers.h"
#include "vantord/param/param_reply.h"
#include "vantord/param/param_state.h"

namespace {

using S = DaemonSettings;

// State of one set request.
struct SetRequest {
  const ParamRequest& req;
  // Starts at -1, so a bind request that runs no cloud operation is answered with "error".
  int last_code = -1;  // code of the last cloud operation of this request
  // Set by a password and cleared by a token that follows; decides which way bind_or_unbind logs
  // in.
  bool login_pending = false;
  // Collected while the mode settings are handled and acted on once, after their replies are sent.
  bool restart = false;
  std::string new_mode;

  int event(const char* name) { return last_code = param_calls().cloud_event(name, nullptr); }
  void reply(int code) const { sendParamReply(req, result_reply(code)); }
};

int store(const char* file, const char* key, const std::string& value) {
  return config_set(file, "Config", key, value);
}
int store_setting(const char* key, const std::string& value) { return store(paths().settings_ini.c_str(), key, value); }

// A change that was not stored (a value the file refuses, or a file that cannot be written: a
// full or read-only partition) is answered with "error" and the store's own negative code, and
// acts on nothing: what the daemon holds and pins stays what the files hold.
bool refused(SetRequest& r, int rc) {
  if (rc == RESULT_OK) return false;
  ZLOG(ZD_API, 5, "value not stored, rc=%d", rc);
  // The store logs the values it refuses itself, not a file it could not write.
  if (rc != CONFIG_BAD_VALUE && rc != CONFIG_TOO_LONG) ZERR("settings change not stored, rc=%d", rc);
  r.reply(rc);
  return true;
}

// A secret value shows up in the log by its length alone.
void log_value(const char* name, const std::string& value, bool secret) {
  if (secret)
    zd_log(ZD_API, 5, "http_handle_query", __LINE__, "%s length %d", name, static_cast<int>(value.size()));
  else
    zd_log(ZD_API, 5, "http_handle_query", __LINE__, "%s=%s length %d", name, value.c_str(),
           static_cast<int>(value.size()));
}

// The value is cut to max before it is logged, so the logged length is that of the value used, not
// of the text sent.
bool value_of(SetRequest& r, const char* name, size_t max, std::string* value, bool logged = true,
              bool secret = false) {
  if (!request_value(r.req, name, max, value)) return false;
  if (logged) log_value(name, *value, secret);
  return true;
}

// The run mode changes only once it is stored.
int set_mode(const char* mode) {
  const int rc = store_setting("cloudserver", mode);
  if (rc == RESULT_OK) settings_set(&S::cloudserver, mode);
  return rc;
}

struct ModeChange {
  const char* prefix;
  const char* restart_from[2];  // current modes (exact) that need a restart; {} for any
  bool restart_always;
  bool restart_unless_ums;
  const char* stop;
  const char* start;
};

constexpr ModeChange kModeChanges[] = {
    {"off", {"ums", "disable"}, false, false, "nimbard", "keldrin"},
    {"disable", {nullptr, nullptr}, true, false, "nimbard", "keldrin"},
    {"on", {"ums", "disable"}, false, false, "keldrin", "nimbard"},
    {"ums", {nullptr, nullptr}, false, true, "keldrin", "nimbard --ums"},
};

void set_run_mode(SetRequest& r, const std::string& value) {
  const std::string current = settings_get(&S::cloudserver);
  for (const ModeChange& m : kModeChanges) {
    if (value.rfind(m.prefix, 0) != 0) continue;
    bool restart = m.restart_always || (m.restart_unless_ums && current != "ums");
    for (const char* from : m.restart_from) restart |= from && current == from;
    if (refused(r, set_mode(m.prefix))) return;
    r.new_mode = m.prefix;
    r.restart |= restart;
    param_calls().app_action(m.stop, "stop");
    param_calls().app_action(m.start, "restart");
    break;
  }
  r.event("report_cloudserver");
  r.reply(0);
}

void set_ums_server(SetRequest& r, const std::string& value) {
  if (refused(r, store(paths().nimbard_ini.c_str(), "UMS_SERVER", value))) return;
  settings_set(&S::UMS_SERVER, value);
  const bool was_ums = settings_get(&S::cloudserver) == "ums";
  const char* mode = value.empty() ? "on" : "ums";
  if (refused(r, set_mode(mode))) return;
  r.restart |= value.empty() ? was_ums : !was_ums;
  r.new_mode = mode;
  param_calls().app_action(value.empty() ? "nimbard" : "nimbard --ums", "restart");
  r.reply(0);
}

void bind_or_unbind(SetRequest& r, const std::string& value) {
  if (value.rfind("true", 0) == 0) {
    if (r.login_pending) {
      if (r.event("cloudLogin") == 0) r.event("bind_token");
    } else if (r.event("bind_actoken") == 0) {
      if (refused(r, store_setting("active_token", settings_get(&S::active_token)))) return;
    }
  } else if (value.rfind("false", 0) == 0) {
    if (r.event("key_unbind") == 0) {
      if (refused(r, store_setting("active_token", ""))) return;
      settings_set(&S::active_token, "");
    }
  }
  r.reply(r.last_code);
}

// "domain|address": the domain (63 characters) and the address (31); false without "|".
bool split_server(const std::string& value, std::string* domain, std::string* addr) {
  // "pbx|7" gives the domain "pbx" and the address "7". Without a bar the outputs are left
  // untouched, so callers clear them beforehand.
  size_t bar = value.find('|');
  if (bar == std::string::npos) return false;
  *domain = value.substr(0, bar).substr(0, 63);
  *addr = value.substr(bar + 1).substr(0, 31);
  return true;
}

struct UserServer {
  const char* id;
  const char* key;
  const char* old_label;  // log label of the old value
  const char* label;      // log label of the new value
};

constexpr UserServer kUserServers[] = {
    {"id80037", "user_sipserver", "id80037", "user_sipserver(id80037)"},
    {"id80038", "user_apiserver", "user_apiserver(id80038)", "user_apiserver(id80038)"},
};

// Replaces the stored server and moves the hosts file entry along with it. The same value sent
// again leaves the hosts file alone and is still answered with 0.
void set_user_server(SetRequest& r, const UserServer& u, const std::string& value) {
  // Holds the 127 characters a request value may have, plus the terminator.
  char old_value[128] = "";
  // The old value must be read before the store below replaces it, or its hosts entry could no
  // longer be found.
  config_get(paths().settings_ini.c_str(), "Config", u.key, old_value, sizeof old_value);
  // Stored first: a value the settings file refuses never reaches the hosts file either.
  if (refused(r, store_setting(u.key, value))) return;
  if (value != old_value) {
    std::string domain, addr;
    if (old_value[0] != '\0') {
      bool parts = split_server(old_value, &domain, &addr);
      zd_log(ZD_API, 5, "http_handle_query", __LINE__, "%s old value,ip:%s,domain:%s", u.old_label, addr.c_str(),
             domain.c_str());
      if (parts && !domain.empty() && !addr.empty()) param_calls().delete_domain_in_hosts(addr.c_str(), domain.c_str());
    }
    // split_server leaves these alone when the new value has no bar, and the old parts would then
    // be logged as new.
    domain.clear();
    addr.clear();
    if (value.empty()) {
      zd_log(ZD_API, 5, "http_handle_query", __LINE__, "%s new value is empty", u.label);
    } else {
      bool parts = split_server(value, &domain, &addr);
      zd_log(ZD_API, 5, "http_handle_query", __LINE__, "%s new value,ip:%s,domain:%s", u.label, addr.c_str(),
             domain.c_str());
      if (parts && !domain.empty() && !addr.empty()) param_calls().add_domain_to_hosts(addr.c_str(), domain.c_str());
    }
  }
  r.reply(0);
}

}  // namespace

// Applies the settings in a fixed order, whatever their order in the request: mode and server,
// then a possible restart, then login data before the bind that uses it. Replies are sent per
// setting, so one request may cause several.
void handle_config_set(const ParamRequest& req) {
  SetRequest r{req, -1, false, false, {}};
  std::string v;
  if (value_of(r, "id80000", 63, &v, false)) set_run_mode(r, v);
  // Asked after id80000 has been applied. In "ums" mode id80007 is stored under its own key and
  // does not touch active_token.
  if (run_mode_is("ums") && value_of(r, "id80007", 63, &v, true, true)) {
    refused(r, store_setting("ums_active_token", v));
  }
  if (value_of(r, "id80014", 63, &v)) set_ums_server(r, v);
  // Settings further down are not applied when a restart is due; the replies for mode and server
  // have already gone out.
  if (r.restart) {
    zd_log(ZD_SYSTEM, 0, nullptr, 0, " vantord run mode change to %s, try restart!!!", r.new_mode.c_str());
    param_calls().restart_daemon();
    // Needed for a table whose restart_daemon returns, as a stub does.
    return;
  }
  if (value_of(r, "id80003", 31, &v)) settings_set(&S::account_username, v);
  if (value_of(r, "id80004", 31, &v, true, true)) {
    settings_set(&S::account_password, v);
    r.login_pending = true;
  }
  // Comes after the password on purpose: when a request carries both, the token clears
  // login_pending and is used for the bind.
  if (!run_mode_is("ums") && value_of(r, "id80007", 63, &v, true, true)) {
    settings_set(&S::active_token, v);
    r.login_pending = false;
  }
  if (value_of(r, "id80002", 63, &v, false)) bind_or_unbind(r, v);
  if (value_of(r, "id80035", 15, &v)) {
    // Stored before it is set in memory, so a refused value does not become the current one.
    if (!refused(r, store_setting("brisvane_service", v))) {
      settings_set(&S::brisvane_service, v);
      r.reply(0);
    }
  }
  for (const UserServer& u : kUserServers)
    if (value_of(r, u.id, 127, &v)) set_user_server(r, u, v);
}

void handle_boa_report(const ParamRequest& req) {
  free(g_param_state.pending_boa_report);
  g_param_state.pending_boa_report = nullptr;
  const char* report = std::strstr(req.text(), "method=");
  if (!report) return;
  if (param_calls().cloud_event("app_report", report) != 0) {
    g_param_state.pending_boa_report = strdup(report);
    g_param_state.report_retries = 0;
  }
}
