// SPDX-License-Identifier: MIT
#include "vantord/cloud/lifecycle.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vantord/cloud/login.h"
#include "vantord/cloud/reply.h"
#include "vantord/cloud/request_text.h"
#include "vantord/cloud/signing.h"
#include "vantord/core/config/config.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/key_signatures.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/device/identity.h"
#include "vantord/device/versions_dir.h"
#include "vantord/http/request.h"
#include "vantord/http/request_loop.h"

namespace {

// A longer device id is cut to this many characters when it is copied into a Call.
constexpr size_t kDeviceIdCopyMax = 63;
constexpr size_t kVersionListSize = 4096;
// It needs a value of its own because 0 already means "send" and other values are returned to the
// caller as the event's result.
constexpr int kNoRequest = INT_MIN;  // a prepare step that ends the event with 0, nothing sent

// Lives on the stack of vantord_api_with_param for one event. conn and param are borrowed from the
// caller, and either may be null.
struct Call {
  HttpsConnection* conn = nullptr;
  const char* param = nullptr;
  std::string device_id;  // the id as this call found it, for its paths
  std::string path;       // any length: only the whole request is bounded
  // Tells construct_request whether to get a body or a null pointer, so a request without a body
  // differs from one with an empty text.
  bool has_body = false;
  std::string body;
};

using Prepare = int (*)(Call*);              // 0 to send, kNoRequest, or the event's result
using Store = int (*)(json_object*, Call*);  // after code 0: the event's result
using After = void (*)(Call*);               // after the request, whatever its result

// Either run is set and the dispatcher uses nothing but name, needs_param and run, or run is null
// and prepare must be set, since it is called without a check. store and after may be null in both
// cases.
struct Event {
  const char* name;
  const char* method;
  const char* auth;
  Prepare prepare;
  Store store;
  After after;
  bool needs_param;
  int (*run)(Call*);  // an event that is not one request of the API server
};

// Uses the copy in the call, so one request keeps to one id even if another thread changes the
// setting meanwhile.
std::string escaped_device_id(const Call* c) { return escape_value(c->device_id); }

// The suffix is appended as it is, so callers escape their values first. With the id ab12 and
// "/actions/bind" the path is /v1/devices/ab12/actions/bind. The constant 0 lets a prepare step
// return this call directly.
int path_of_device(Call* c, const std::string& suffix) {
  c->path = "/v1/devices/" + escaped_device_id(c) + suffix;
  return 0;
}

// The MAC text, timestamp and signature of the requests that establish the device.
int signed_activation(Call* c, bool with_product) {
  char mac[kMacNocolonSize] = {};
  char ts[kTimestampTextSize] = {};
  char sign[kSignBufferSize] = {};
  get_timestamp(ts);
  if (get_mac_nocolon(mac) != 0) {
    zd_log_error("vantord_api_with_param", __LINE__, "cann't get device mac address");
    return CLOUD_NO_MAC;
  }
  if (sign_request(1, mac, ts, sign, sizeof sign) != 0) {
    ZERR("cannot sign the activation request");
    return RESULT_NOT_SENT;
  }
  std::string q = "/actions/activate?device_mac=" + escape_value(mac) + "&timestamp=" + ts + "&sign=" + sign;
  if (with_product)
    q += "&platform=" + escape_value(settings_get(&DaemonSettings::platform)) +
         "&product_type=" + escape_value(settings_get(&DaemonSettings::product_type));
  return path_of_device(c, q);
}

int prep_devinfo(Call* c) { return path_of_device(c, ""); }
int prep_get_device_id(Call* c) { return signed_activation(c, true); }
int prep_active(Call* c) { return signed_activation(c, false); }

int prep_report_uptime(Call* c) {
  // Sized like the settings field, so the text read here fits when it is stored.
  char up[sizeof DaemonSettings::uptime] = {};
  if (read_uptime(up, sizeof up) != 0) return CLOUD_NO_EVENT;
  // Stored before the request is sent. A filled uptime is what active_device takes as "boot
  // already reported", so it empties the field again when the event fails.
  settings_set(&DaemonSettings::uptime, up);
  c->path = "/v1/services/cloudwatch/metrics?metric_id=" + escaped_device_id(c) +
            "&metric_type=device&metric_name=deviceBoot&uptime=" + escape_value(up);
  return 0;
}

int prep_report_upgrade(Call* c) {
  c->body = settings_get_owned(&DaemonSettings::pending_upgrade_report);
  // With no report waiting the event ends with result 0 and no request is sent.
  if (c->body.empty()) return kNoRequest;
  c->has_body = true;
  c->path = "/v1/services/cloudwatch/metrics?metric_id=" + escaped_device_id(c) +
            "&metric_type=device&metric_name=agentUpgrade";
  return 0;
}

// The report is released once sent, whatever the result, unless a newer one replaced it meanwhile.
void after_report_upgrade(Call* c) {
  if (!c->has_body) return;
  // Held until the function returns, so the report cannot be replaced between the comparison and
  // the free.
  SettingsLock s;
  char*& pending = s->pending_upgrade_report;
  // The comparison is by text: a pending report that differs from the one sent stays for the next
  // report_upgrade.
  if (pending != nullptr && c->body == pending) {
    free(pending);
    // Cleared along with the free, so later readers find no report instead of a released pointer.
    pending = nullptr;
  }
}

// param is not null here: needs_param keeps find_event from choosing this event without one.
int prep_app_report(Call* c) { return path_of_device(c, "?" + escape_query_text(c->param)); }

int prep_report_versions(Call* c) {
  char list[kVersionListSize] = {};
  if (collect_versions(list, sizeof list) != 0) return RESULT_NOT_SENT;
  return path_of_device(c, "?versions=" + escape_value(list));
}

int prep_report_cloudserver(Call* c) {
  std::string q = "?cloud_server=" + escape_value(settings_get(&DaemonSettings::cloudserver)) +
                  "&product_type=" + escape_value(settings_get(&DaemonSettings::product_type)) +
                  "&platform=" + escape_value(settings_get(&DaemonSettings::platform)) +
                  "&product_version=" + escape_value(settings_get(&DaemonSettings::product_version));
  return path_of_device(c, q);
}

// Shared by both bind events and key_unbind; the method and auth columns of the table make the
// difference, POST to bind and DELETE to unbind.
int prep_bind(Call* c) { return path_of_device(c, "/actions/bind"); }

// Serves create_authcode and get_authcode, which differ by method: POST creates, GET reads.
int prep_authcodes(Call* c) {
  c->path = "/v1/devices/authcodes?device_id=" + escaped_device_id(c);
  return 0;
}

// The code to delete comes from the settings, where an earlier create_authcode or get_authcode put
// it.
int prep_delete_authcode(Call* c) {
  c->path = "/v1/devices/authcodes/" + escape_value(settings_get(&DaemonSettings::device_authcode)) +
            "?device_id=" + escaped_device_id(c);
  return 0;
}

// A new device id from a reply with code 0.
int take_device_id(json_object* reply) {
  std::string id;
  // A reply without the field gives -1, unlike an empty id, which gives 0 and leaves the stored id
  // as it was.
  if (get_param_text(reply, "device_id", &id) != 0) {
    zd_log_error("vantord_api_with_param", __LINE__, "havn't device_id");
    return -1;
  }
  if (id.empty()) {
    zd_log_error("vantord_api_with_param", __LINE__, "havn't device_id");
    return 0;
  }
  // FIT_REFUSE because a shortened id would name a different device.
  if (store_reply_value(reply, "device_id", &DaemonSettings::device_id, FIT_REFUSE) != 0) return CLOUD_NO_CODE;
  zd_log(ZD_API, 0, "vantord_api_with_param", __LINE__, "get device_id %s from api server", id.c_str());
  // Comes after the store, so the restart happens with the new id already in the settings.
  if (run_mode_is("on")) app_action("nimbard", "restart");
  return 0;
}

// The result stays 0 whatever the two stores return. active_device reads bind_status right after
// this event to decide about binding.
int store_devinfo(json_object* r, Call*) {
  store_reply_value(r, "bind_status", &DaemonSettings::bind_status, FIT_CUT);
  store_reply_value(r, "user_id", &DaemonSettings::user_id, FIT_CUT);
  return 0;
}

int store_get_device_id(json_object* r, Call*) { return take_device_id(r); }

int store_active(json_object* r, Call* c) {
  bool placeholder = c->device_id.rfind(kPlaceholderDeviceId, 0) == 0;
  // A credential or id that does not fit is refused as a whole: nothing of this reply is kept.
  if (!reply_value_fits(r, "device_key", sizeof DaemonSettings::device_key) ||
      !reply_value_fits(r, "active_state", sizeof DaemonSettings::active_state) ||
      (placeholder && !reply_value_fits(r, "device_id", sizeof DaemonSettings::device_id))) {
    ZERR("activation reply holds a value longer than its field, refused");
    return CLOUD_NO_CODE;
  }
  // Likewise a value the settings file cannot hold as one entry (it would take the next setting
  // with it).
  if (!reply_value_storable(r, "device_key", "device_key") ||
      !reply_value_storable(r, "active_state", "active_state")) {
    ZERR("activation reply holds a value the settings file cannot hold, refused");
    return CLOUD_NO_CODE;
  }
  store_reply_value(r, "device_key", &DaemonSettings::device_key, FIT_REFUSE);
  store_reply_value(r, "active_state", &DaemonSettings::active_state, FIT_REFUSE);
  const char* ini = paths().settings_ini.c_str();
  config_set(ini, "Config", "device_key", settings_get(&DaemonSettings::device_key));
  config_set(ini, "Config", "active_state", settings_get(&DaemonSettings::active_state));
  return placeholder ? take_device_id(r) : 0;
}

// Takes the new status from the reply instead of assuming it from the event, so it works for
// binding and unbinding alike.
int store_bind(json_object* r, Call*) {
  store_reply_value(r, "bind_status", &DaemonSettings::bind_status, FIT_CUT);
  return 0;
}

int store_authcode(json_object* r, Call*) {
  store_reply_value(r, "device_authcode", &DaemonSettings::device_authcode, FIT_CUT);
  return 0;
}

int store_get_authcode(json_object* r, Call*) {
  store_reply_value(r, "device_authcode", &DaemonSettings::device_authcode, FIT_CUT);
  store_reply_value(r, "grantee_id", &DaemonSettings::grantee_id, FIT_CUT);
  return 0;
}

// Ignores the caller's connection; login_accounts uses accounts_connection.
int run_cloud_login(Call*) {
  std::string host = settings_get(&DaemonSettings::accounts_server);
  if (host.empty()) return CLOUD_NO_ACCOUNTS_SERVER;
  return login_accounts(host.c_str());
}

// In matching order: a name matches an event when it begins with the event's name.
const Event kEvents[] = {
    {"devinfo", "GET", "KEY", prep_devinfo, store_devinfo, nullptr, false, nullptr},
    {"get_deviceID", "POST", "TOKEN", prep_get_device_id, store_get_device_id, nullptr, false, nullptr},
    {"active", "POST", "TOKEN", prep_active, store_active, nullptr, false, nullptr},
    {"report_uptime", "POST", "KEY", prep_report_uptime, nullptr, nullptr, false, nullptr},
    {"report_upgrade", "POST", "KEY", prep_report_upgrade, nullptr, after_report_upgrade, false, nullptr},
    {"app_report", "PUT", "KEY", prep_app_report, nullptr, nullptr, true, nullptr},
    {"report_versions", "PUT", "KEY", prep_report_versions, nullptr, nullptr, false, nullptr},
    {"report_cloudserver", "PUT", "KEY", prep_report_cloudserver, nullptr, nullptr, false, nullptr},
    {"bind_token", "POST", "pass_TOKEN", prep_bind, store_bind, nullptr, false, nullptr},
    {"bind_actoken", "POST", "TOKEN", prep_bind, store_bind, nullptr, false, nullptr},
    {"key_unbind", "DELETE", "KEY", prep_bind, store_bind, nullptr, false, nullptr},
    {"cloudLogin", nullptr, nullptr, nullptr, nullptr, nullptr, false, run_cloud_login},
    {"create_authcode", "POST", "KEY", prep_authcodes, store_authcode, nullptr, false, nullptr},
    {"get_authcode", "GET", "KEY", prep_authcodes, store_get_authcode, nullptr, false, nullptr},
    {"delete_authcode", "DELETE", "KEY", prep_delete_authcode, store_authcode, nullptr, false, nullptr},
};

// The prefix runs one way: "active_now" finds "active", but "act" finds nothing. A new event whose
// name extends an existing one must stand before it in the table, or the shorter name wins.
const Event* find_event(const char* name, const char* param) {
  if (name == nullptr) return nullptr;
  for (const Event& e : kEvents)
    if (std::strncmp(name, e.name, std::strlen(e.name)) == 0 && (!e.needs_param || param != nullptr)) return &e;
  return nullptr;
}

}  // namespace

std::atomic<int32_t> g_activation_status{0};

int vantord_api_with_param(HttpsConnection* conn, const char* event, const char* param) {
  std::string api = settings_get(&DaemonSettings::api_server);
  if (api.empty()) return CLOUD_NOT_CONFIGURED;
  if (int status = g_activation_status.load(); status != 0) return status;
  if (run_mode_is("disable")) return CLOUD_NOT_CONFIGURED;

  Call call;
  call.conn = conn;
  call.param = param;
  call.device_id = settings_get(&DaemonSettings::device_id).substr(0, kDeviceIdCopyMax);
  zd_log(ZD_API, 1, "vantord_api_with_param", __LINE__, " %d perform <%s> event.", static_cast<int>(getpid()),
         event ? event : "");
  const Event* ev = find_event(event, param);
  if (ev == nullptr) {
    zd_log_error("vantord_api_with_param", __LINE__, "perform <%s> event failed!!!", event ? event : "");
    return CLOUD_NO_EVENT;
  }
  if (ev->run != nullptr) return ev->run(&call);

  int rc = ev->prepare(&call);
  if (rc == kNoRequest) return 0;
  if (rc != 0) return rc;
  char request[kRequestSize];
  if (construct_request(request, sizeof request, ev->method, call.path.c_str(),
                        call.has_body ? call.body.c_str() : nullptr, ev->auth) != 0) {
    rc = RESULT_NOT_SENT;
  } else {
    json_object* raw = nullptr;
    rc = new_https_request_2(conn, api.c_str(), request, nullptr, &raw);
    JsonPtr reply(raw);
    if (rc == 0) {
      rc = get_response_code_from_json_resp(reply.get());
      if (rc == 0 && ev->store != nullptr) rc = ev->store(reply.get(), &call);
    }
  }
  if (ev->after != nullptr) ev->after(&call);
  return rc;
}

int vantord_api(HttpsConnection* conn, const char* event) { return vantord_api_with_param(conn, event, nullptr); }

int active_device() {
  g_activation_status.store(0);
  if (settings_get(&DaemonSettings::device_id).rfind(kPlaceholderDeviceId, 0) == 0) {
    int rc = vantord_api(nullptr, "get_deviceID");
    if (rc != 0) {
      zd_log_error("active_device", __LINE__, "get device_id error %d", rc);
      return rc;
    }
    settings_set(&DaemonSettings::active_state, "false");
  }
  if (settings_get(&DaemonSettings::active_state).rfind("true", 0) != 0 ||
      settings_get(&DaemonSettings::device_key).empty()) {
    zd_log(ZD_SYSTEM, 0, nullptr, 0, " this device need active.");
    int rc = vantord_api(nullptr, "active");
    if (rc != 0) return rc;
    if (!settings_get(&DaemonSettings::active_token).empty()) vantord_api(nullptr, "bind_actoken");
  }
  int info = vantord_api(nullptr, "devinfo");
  if (info == CLOUD_DEVICE_UNKNOWN || info == CLOUD_KEY_REFUSED) {
    vantord_api(nullptr, "active");
    info = vantord_api(nullptr, "devinfo");
  }
  if (settings_get(&DaemonSettings::bind_status) == "false" && !settings_get(&DaemonSettings::active_token).empty())
    vantord_api(nullptr, "bind_actoken");
  if (info != 0) {
    zd_log_error("active_device", __LINE__, "get device info error %d", info);
    return info;
  }
  vantord_api(nullptr, "report_cloudserver");
  if (settings_get(&DaemonSettings::uptime).empty()) {
    int rc = vantord_api(nullptr, "report_uptime");
    if (rc != 0 && rc != CLOUD_BOOT_REPORTED) settings_set(&DaemonSettings::uptime, "");
  }
  return 0;
}
