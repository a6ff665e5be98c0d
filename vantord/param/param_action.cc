// SPDX-License-Identifier: MIT
// gw.app.action: plug-in upgrades, authorisation codes and the hosted PBX activation.
#include <unistd.h>

#include <string>

#include "vantord/cloud/brisvane.h"
#include "vantord/cloud/reply.h"
#include "vantord/core/config/config.h"
#include "vantord/core/file_replace.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/param/param_calls.h"
#include "vantord/param/param_handlers.h"
#include "vantord/param/param_reply.h"

namespace {

using S = DaemonSettings;

void plugin_action(const ParamRequest& req, const std::string& name) {
  std::string action;
  int code = CLOUD_NO_EVENT;
  request_value(req, "pluginAction", 127, &action);
  if (action == "update") {
    code = param_calls().start_plugin_update(name.c_str());
    zd_log(ZD_API, 0, "http_handle_query", __LINE__, "update pluginName %s, rc %d", name.c_str(), code);
  } else if (action == "cancel") {
    code = param_calls().stop_plugin_update(name.c_str());
    zd_log(ZD_API, 0, "http_handle_query", __LINE__, "cancel pluginName %s upgrade, rc %d", name.c_str(), code);
  }
  sendParamReply(req, result_reply(code));
}

void activate_by_code(const ParamRequest& req, const std::string& vcode) {
  int code = param_calls().brisvane_active(vcode.c_str());
  if (code == 0) {
    // A new activation makes the stored SIP configuration and account stale, so both are dropped,
    // but only after success. The account is cleared only if one is stored, which spares a
    // needless store.
    unlink(paths().sip_config.c_str());
    if (!settings_get_owned(&S::brisvane_sipuser).empty()) store_sip_account("", "");
  }
  sendParamReply(req, result_reply(code));
}

// A missing member and one of another type both give an empty string. The result is a copy,
// because json-c's text belongs to the object and goes away with it.
std::string string_member(json_object* o, const char* name) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, name, &v) || !json_object_is_type(v, json_type_string)) return "";
  return json_object_get_string(v);
}

// The SIP configuration reaches the page once with its password, which is then removed from
// the stored copy.
void reply_pbx_config(const ParamRequest& req) {
  int code = param_calls().brisvane_get_kx_config();
  if (code != 0) {
    sendParamReply(req, result_reply(code));
    return;
  }
  const std::string& file = paths().sip_config;
  std::string text;
  JsonPtr config;
  // A file that cannot be read or parsed leaves config empty; the page then gets "ok" with a null
  // config.
  if (read_whole_file(file.c_str(), &text) == 0) config.reset(json_tokener_parse(text.c_str()));
  const bool object = config && json_object_is_type(config.get(), json_type_object);
  if (object) store_sip_account(string_member(config.get(), "user"), string_member(config.get(), "server"));
  JsonPtr reply(json_object_new_object());
  json_object_object_add(reply.get(), "result", json_object_new_string("ok"));
  json_object_object_add(reply.get(), "code", json_object_new_int(0));
  // json_object_object_add takes over a reference, so an extra one is taken here; otherwise reply
  // and config would both release the same object.
  json_object_object_add(reply.get(), "config", config ? json_object_get(config.get()) : nullptr);
  // The text must be made before the password is deleted: reply and config share one object, so
  // deleting first would also take the password out of the reply.
  const std::string reply_text = json_text(reply.get());
  // A reply too long for the page is answered with an error: the stored copy keeps its password,
  // which the page has not had yet.
  if (object && reply_text.size() <= kParamReplyTextMax) {
    // Reached only when the reply is within kParamReplyTextMax, since after this the stored copy
    // can no longer supply the password.
    json_object_object_del(config.get(), "password");
    replace_file(file.c_str(), json_text(config.get()), 0600);
  }
  sendParamReply(req, reply_text);
}

void pbx_action(const ParamRequest& req, const std::string& action) {
  ParamCalls& c = param_calls();
  if (action == "check_kx_qrcode") {
    std::string token;
    int code = request_value(req, "active_toekn", 63, &token) ? c.brisvane_check_qr_active_status(token.c_str())
                                                              : PARAM_NO_ACTIVE_TOKEN;
    sendParamReply(req, result_reply(code));
  } else if (action == "get_kx_qrcode") {
    char token[kActiveTokenMax + 1] = "";
    int code = c.brisvane_active_qr(token, sizeof token);
    sendParamReply(req, std::string("{\"result\":\"") + result_text(code) + "\",\"code\":" + std::to_string(code) +
                            ",\"active_token\":" + json_quote(token) +
                            ", \"qr_png\":" + json_quote(code == 0 ? "bvkkxqr.png" : "") + "}");
  } else if (action == "get_kx_config") {
    reply_pbx_config(req);
  }
}

}  // namespace

// The names are tested independently, so a request carrying several of them runs each action in
// this order, and each sends its own reply.
void handle_app_action(const ParamRequest& req) {
  ParamCalls& c = param_calls();
  std::string v;
  // Stays -1 and is sent as the code when authcode begins with neither "create" nor "delete"; only
  // the beginning is compared, so "create1" counts as create.
  int last_code = -1;
  if (request_value(req, "pluginName", 127, &v)) plugin_action(req, v);
  if (request_value(req, "authcode", 63, &v)) {
    if (v.rfind("create", 0) == 0)
      last_code = c.cloud_event("create_authcode", nullptr);
    else if (v.rfind("delete", 0) == 0)
      last_code = c.cloud_event("delete_authcode", nullptr);
    sendParamReply(req, result_reply(last_code));
  }
  if (request_value(req, "device_vcode", 63, &v)) activate_by_code(req, v);
  if (request_value(req, "brisvane_action", 63, &v)) pbx_action(req, v);
}
