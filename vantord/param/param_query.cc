// SPDX-License-Identifier: MIT
// gw.config.get: the value groups of the cloud pages, by "id".
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "vantord/cloud/brisvane.h"
#include "vantord/cloud/reply.h"
#include "vantord/core/clock.h"
#include "vantord/core/config/config.h"
#include "vantord/core/file_replace.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/agent_channel.h"
#include "vantord/device/unix_socket.h"
#include "vantord/param/param_calls.h"
#include "vantord/param/param_handlers.h"
#include "vantord/param/param_reply.h"

namespace {

// One more than kParamReplyTextMax, for the terminator: a list of 4063 bytes still fits one reply.
constexpr size_t kStatusListCapacity = 4064;
constexpr int kCheckWaitLimit = 20;  // seconds an immediate check is waited for
constexpr int kDevinfoRetryCodes[] = {CLOUD_DEVICE_UNKNOWN, CLOUD_KEY_REFUSED};

using S = DaemonSettings;

// Begins with a comma, so it can only follow head() or another field.
std::string field(const char* key, const std::string& value) {
  return ",\"" + std::string(key) + "\":" + json_quote(value);
}

// Leaves the object open; the caller adds the closing brace. head(0) + field("id80002", "x") + "}"
// gives {"result":"ok","code":0,"id80002":"x"}.
std::string head(int code) {
  return std::string("{\"result\":\"") + result_text(code) + "\",\"code\":" + std::to_string(code);
}

// "devinfo", and when the cloud no longer knows the device key, "active" and "devinfo" again.
int devinfo_with_retry() {
  ParamCalls& c = param_calls();
  int code = c.cloud_event("devinfo", nullptr);
  // Retries once at most. The code of the second "devinfo" is returned, whatever "active" gave.
  for (int retry : kDevinfoRetryCodes)
    if (code == retry) {
      c.cloud_event("active", nullptr);
      code = c.cloud_event("devinfo", nullptr);
      break;
    }
  return code;
}

// The service's state; once local peers have had datagrams dropped (they read nothing), their
// count follows as "local_send_drops".
void reply_service_state(const ParamRequest& req) {
  char status[kAgentStatusSize] = "";
  param_calls().agent_status(status);
  const uint64_t drops = unix_send_drops();
  sendParamReply(req, head(0) + field("id80000", settings_get(&S::cloudserver)) + field("id80001", status) +
                          field("id80014", settings_get(&S::UMS_SERVER)) + ",\"id80020\":true" +
                          (drops ? ",\"local_send_drops\":" + std::to_string(drops) : "") + "}");
}

void reply_binding(const ParamRequest& req) {
  // Runs before the settings below are read. On an error code the reply still carries the values
  // held in memory.
  int code = devinfo_with_retry();
  sendParamReply(req, head(code) + field("id80002", settings_get(&S::bind_status)) +
                          field("id80006", settings_get(&S::user_id)) + "}");
}

// An authorization code is asked for only when the device information came through. Its state is
// derived from the grantee: an empty grantee_id means "unused", another one "inuse".
void reply_authcode(const ParamRequest& req) {
  int code = devinfo_with_retry();
  if (code == 0) {
    code = param_calls().cloud_event("get_authcode", nullptr);
    settings_set(&S::authcode_state, settings_get(&S::grantee_id).empty() ? "unused" : "inuse");
  }
  sendParamReply(req, head(code) + field("id80002", settings_get(&S::bind_status)) +
                          field("id80006", settings_get(&S::user_id)) +
                          field("id80011", settings_get(&S::device_authcode)) +
                          field("id80012", settings_get(&S::authcode_state)) +
                          field("id80013", settings_get(&S::grantee_id)) + "}");
}

void reply_status_list(const ParamRequest& req) {
  auto buf = std::make_unique<char[]>(kStatusListCapacity);
  buf[0] = '\0';
  int n = param_calls().dump_version_status(buf.get(), kStatusListCapacity);
  if (n <= 0 || static_cast<size_t>(n) >= kStatusListCapacity) {
    ZERR("plugin status list of %d bytes does not fit in %zu", n, kStatusListCapacity);
    sendParamReply(req, result_reply(CLOUD_NO_CODE));
    return;
  }
  sendParamReply(req, std::string_view(buf.get(), static_cast<size_t>(n)));
}

void check_now_and_reply(const ParamRequest& req) {
  std::string language;
  if (param_lookup(req.text(), "&language", &language)) {
    if (language.rfind("chinese", 0) == 0)
      param_calls().set_language("zh");
    else if (language.rfind("english", 0) == 0)
      param_calls().set_language("en");
  }
  ParamCalls& c = param_calls();
  c.request_check_now();
  const int64_t start = monotonic_seconds();
  for (;;) {
    usleep(100 * 1000);
    if (!c.check_now_pending()) break;
    const int64_t now = monotonic_seconds();
    if (now - start > kCheckWaitLimit || start - now > kCheckWaitLimit) {
      zd_log_error("http_handle_query", __LINE__, "check plugin update timeout");
      break;
    }
  }
  reply_status_list(req);
}

// A JSON file's value, or nullptr when it is missing or not JSON.
JsonPtr read_json_file(const std::string& path) {
  std::string text;
  if (read_whole_file(path.c_str(), &text) != 0) return nullptr;
  return JsonPtr(json_tokener_parse(text.c_str()));
}

// A missing member and a JSON null both give an empty string. A member that is no string is given
// as its JSON text, so the number 5060 becomes "5060".
std::string member_text(json_object* o, const char* name) {
  json_object* v = nullptr;
  if (!o || !json_object_object_get_ex(o, name, &v) || !v) return "";
  if (json_object_is_type(v, json_type_string)) return json_object_get_string(v);
  return json_text(v);
}

void reply_pbx_state(const ParamRequest& req) {
  ParamCalls& c = param_calls();
  const char* token_held = "false";
  const char* registered = "false";
  std::string user, server;
  int status_code = -1;
  if (!settings_get(&S::brisvane_token).empty()) {
    token_held = "true";
    JsonPtr sip = read_json_file(paths().sip_config);
    if (sip && json_object_is_type(sip.get(), json_type_object)) {
      user = member_text(sip.get(), "user");
      server = member_text(sip.get(), "server");
      status_code = c.brisvane_get_kx_sipstatus();
    } else if (!settings_get_owned(&S::brisvane_sipuser).empty()) {
      user = settings_get_owned(&S::brisvane_sipuser);
      server = settings_get_owned(&S::brisvane_sipserver);
      status_code = c.brisvane_get_kx_sipstatus();
    }
  }
  JsonPtr reply(json_object_new_object());
  json_object_object_add(reply.get(), "result", json_object_new_string("ok"));
  json_object_object_add(reply.get(), "code", json_object_new_int(0));
  json_object_object_add(reply.get(), "id80035", json_object_new_string(settings_get(&S::brisvane_service).c_str()));
  JsonPtr status = read_json_file(paths().brisvane_status);
  if (status_code == 0 && status) {
    if (settings_get_owned(&S::brisvane_sipuser).empty()) store_sip_account(user, server);
    if (!member_text(status.get(), "address").empty()) registered = "true";
    json_object_object_add(reply.get(), "sip_status", status.release());
  } else if (status_code == 20006) {
    token_held = "false";
    settings_set(&S::brisvane_token, "");
    config_set(paths().settings_ini.c_str(), "Config", "brisvane_token", "");
    user.clear();
    server.clear();
  }
  json_object_object_add(reply.get(), "id80031", json_object_new_string(token_held));
  json_object_object_add(reply.get(), "id80032", json_object_new_string(registered));
  json_object_object_add(reply.get(), "id80033", json_object_new_string(user.c_str()));
  json_object_object_add(reply.get(), "id80034", json_object_new_string(server.c_str()));
  std::string text = json_text(reply.get());
  // The cloud's status object is left out of a reply it would make too long; the values of the
  // page stay (id80032 is taken from it all the same).
  if (text.size() > kParamReplyTextMax && json_object_object_get_ex(reply.get(), "sip_status", nullptr)) {
    ZERR("sip_status left out of a reply of %zu bytes", text.size());
    json_object_object_del(reply.get(), "sip_status");
    text = json_text(reply.get());
  }
  sendParamReply(req, text);
}

void reply_extensions(const ParamRequest& req) {
  std::string next;
  // When "next" is absent the string stays empty and is passed on like that.
  request_value(req, "next", 15, &next);
  char extensions[kExtensionsTextSize] = "";
  char prefix[kJoinPrefixSize] = "";
  int code =
      param_calls().brisvane_get_kx_extensions(next.c_str(), extensions, sizeof extensions, prefix, sizeof prefix);
  // A failed call is answered with the code alone, without empty lists.
  if (code != 0) {
    sendParamReply(req, result_reply(code));
    return;
  }
  sendParamReply(req, head(0) + field("extensions", extensions) + field("join_prefix", prefix) + "}");
}

// A missing entry is no error for the page: it gets code 0 and an empty string.
void reply_user_server(const ParamRequest& req, const char* id, const char* key) {
  char value[128] = "";
  if (config_get(paths().settings_ini.c_str(), "Config", key, value, sizeof value) != 0 || value[0] == '\0') {
    // Clears whatever a failed read may have left in the buffer.
    value[0] = '\0';
    zd_log(ZD_API, 5, "http_handle_query", __LINE__, "Get %s(%s) failed or no parameter in config file", key, id);
  }
  sendParamReply(req, head(0) + field(id, value) + "}");
}

}  // namespace

void handle_config_get(const ParamRequest& req) {
  std::string id_text;
  // The first "id=" in the text counts, even at the end of a longer name, so such a parameter must
  // not stand before it.
  if (!param_lookup(req.text(), "id", &id_text)) return;
  // Text behind the digits is ignored, and a value without digits gives 0, which ends in the
  // default case.
  const long id = std::strtol(id_text.c_str(), nullptr, 10);
  switch (id) {
    case 80000:
      return reply_service_state(req);
    case 80002:
      return reply_binding(req);
    case 80005:
      return reply_status_list(req);
    case 80011:
      return reply_authcode(req);
    case 80025:
      return check_now_and_reply(req);
    case 80031:
      return reply_pbx_state(req);
    case 80036:
      return reply_extensions(req);
    case 80037:
      return reply_user_server(req, "id80037", "user_sipserver");
    case 80038:
      return reply_user_server(req, "id80038", "user_apiserver");
    // An unknown id gets no reply.
    default:
      return;
  }
}
