// SPDX-License-Identifier: MIT
#include "vantord/upgrade/remote_query.h"

#include <json-c/json.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "vantord/cloud/reply.h"
#include "vantord/cloud/request_text.h"
#include "vantord/core/config/config.h"
#include "vantord/core/owners.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/http/connection.h"
#include "vantord/http/request.h"
#include "vantord/http/request_loop.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/upgrade/report.h"
#include "vantord/upgrade/upgrade_state.h"

int buildUpgradeRequest(char* out, size_t out_size, const char* path) {
  // The API request's head, except its end: every line of the version query's head ends in a line
  // feed, the last one too, and then come "\r\n\r\n".
  if (construct_request(out, out_size, "GET", path, nullptr, "KEY") != 0) return -1;
  constexpr std::string_view kApiEnd = "\r\n\r\n";
  const size_t n = std::strlen(out);
  // The n + 2 leaves room for the inserted line feed and the terminating NUL.
  if (n < kApiEnd.size() || std::string_view(out + n - kApiEnd.size()) != kApiEnd || n + 2 > out_size) {
    ZERR("request for %s is too long for %zu bytes", path, out_size);
    if (out_size) out[0] = '\0';
    return -1;
  }
  // Opens a one-byte gap before the final blank line; the fifth byte moved is the NUL. With n =
  // 100, bytes 96 to 100 go to 97 to 101 and the line feed lands at 96.
  std::memmove(out + n - kApiEnd.size() + 1, out + n - kApiEnd.size(), kApiEnd.size() + 1);
  out[n - kApiEnd.size()] = '\n';
  return 0;
}

int https_upgrade_request(HttpsConnection* conn, const char* host, const char* request, json_object** reply) {
  for (;;) {
    bool fresh = false;
    if (conn->socket != -1 && (tcp_state(conn->socket) == TCP_CLOSE_WAIT || https_unread_waiting(conn))) {
      close_https(conn);
      ZLOG(ZD_API, 1, "reconnect https....");
      continue;
    }
    if (conn->socket == -1) {
      ZLOG(ZD_API, 1, "start connect https....");
      int rc = connect_https(conn, host);
      if (rc != 0) {
        zd_log_error("https_upgrade_request", __LINE__, "failed connect https!");
        return rc == CONNECT_NO_NAME ? CONNECT_NO_NAME : EXCHANGE_NOT_CONNECTED;
      }
      fresh = true;
    }
    int rc = https_handle_request(conn, request, nullptr, reply);
    if (rc == 0 || fresh) return rc;
    close_https(conn);
  }
}

int parseRemoteAppInfo(json_object* reply, AppInfo* scratch, const char* name) {
  clearAppInfo(scratch);
  if (reply == nullptr) return UPGRADE_BAD_JSON;
  if (!json_object_is_type(reply, json_type_object)) {
    ZLOG(ZD_FUNCTION, 1, "app info from server is invalid");
    return UPGRADE_BAD_JSON;
  }
  json_object_object_foreach(reply, key, val) {
    if (std::strcmp(key, "status") == 0) {
      const char* s = val ? json_object_get_string(val) : nullptr;
      if (s == nullptr || std::strcmp(s, "ok") != 0) return CLOUD_DEVICE_UNKNOWN;
    } else if (std::strcmp(key, "data") == 0) {
      scratch->app_name = name;
      parseAppInfoJsonObj(val, scratch, false);
    }
  }
  return 0;
}

namespace {

// The cloud says the agent should run: the run mode becomes "on" (kept in the settings file),
// the agent is restarted and the cloud told.
void switch_cloudserver_on() {
  ZLOG(ZD_FUNCTION, 1, "cloudserver start");
  settings_set(&DaemonSettings::cloudserver, "on");
  config_set(paths().settings_ini.c_str(), "Config", "cloudserver", "on");
  app_action("nimbard", "restart");
  upgrade_connection_event("report_cloudserver");
}

}  // namespace

int getRemoteAppInfo(const char* name, AppInfo* scratch) {
  const std::string host = settings_get(&DaemonSettings::api_server);
  if (host.empty()) return UPGRADE_SKIPPED;
  const bool agent = std::strcmp(name, "nimbard") == 0;
  std::string path = "/v1/res/upgrade/apps/" + escape_value(name) +
                     "?platform=" + escape_value(settings_get(&DaemonSettings::platform)) +
                     "&product_type=" + escape_value(settings_get(&DaemonSettings::product_type)) +
                     "&language=" + escape_value(upgrade_language()) +
                     "&device_id=" + escape_value(settings_get(&DaemonSettings::device_id));
  if (agent) path += "&cloudserver=" + escape_value(settings_get(&DaemonSettings::cloudserver));
  char request[kRequestSize];
  if (buildUpgradeRequest(request, sizeof request, path.c_str()) != 0) return RESULT_NOT_SENT;
  json_object* raw = nullptr;
  int rc;
  {
    MutexLock lock(upgrade_connection_mutex);
    rc = https_upgrade_request(held_upgrade_connection(), host.c_str(), request, &raw);
  }
  const JsonPtr reply(raw);
  if (rc != 0) {
    clearAppInfo(scratch);
    return rc;
  }
  rc = parseRemoteAppInfo(reply.get(), scratch, name);
  if (rc == 0 && agent && scratch->cloudserver && scratch->cloudserver->rfind("on", 0) == 0 && !run_mode_is("on"))
    switch_cloudserver_on();
  return rc;
}
