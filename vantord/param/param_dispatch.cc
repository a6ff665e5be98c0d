// SPDX-License-Identifier: MIT
#include <cstring>
#include <string>

#include "vantord/cloud/lifecycle.h"
#include "vantord/core/config/config.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/param/param_calls.h"
#include "vantord/param/param_handlers.h"
#include "vantord/param/param_log.h"

namespace {

// The hosted-PBX page asks for all of these at once; an unactivated device is checked again then.
bool asks_for_pbx_page(const char* text) {
  // Plain substring tests, so the parts may stand anywhere and in any order.
  for (const char* part : {"device_vcode", "get_kx_config", "80031", "80035", "80036"})
    if (!std::strstr(text, part)) return false;
  return true;
}

}  // namespace

// Both values are checked before either is stored, so user and server change as a pair or not at
// all.
void store_sip_account(const std::string& user, const std::string& server) {
  // Values the settings file cannot hold as one entry are not taken at all.
  if (config_check_entry("brisvane_sipuser", user) != 0 || config_check_entry("brisvane_sipserver", server) != 0) {
    zd_log_error("store_sip_account", __LINE__, "SIP account the settings file cannot hold, refused");
    return;
  }
  settings_set_owned(&DaemonSettings::brisvane_sipuser, user);
  settings_set_owned(&DaemonSettings::brisvane_sipserver, server);
  config_set(paths().settings_ini.c_str(), "Config", "brisvane_sipuser", user);
  config_set(paths().settings_ini.c_str(), "Config", "brisvane_sipserver", server);
}

bool request_value(const ParamRequest& req, const char* name, size_t max, std::string* value) {
  if (!param_lookup(req.text(), name, value)) return false;
  // A longer value is cut, not rejected.
  if (value->size() > max) value->resize(max);
  return true;
}

void http_handle_query(const ParamRequest& req) {
  const char* text = req.text();
  zd_log_msg("response - %s", mask_request_text(text).c_str());
  if (g_activation_status.load() != 0 && !run_mode_is("ums") && asks_for_pbx_page(text))
    g_activation_status.store(param_calls().active_device());

  std::string method;
  if (!param_lookup(text, "method", &method)) return;
  zd_log(ZD_SERVICE, 6, "http_handle_query", __LINE__, "method=%s", method.c_str());
  if (method == "gw.config.get")
    handle_config_get(req);
  else if (method == "gw.config.set")
    handle_config_set(req);
  else if (method == "gw.boa.report") {
    if (!run_mode_is("ums")) handle_boa_report(req);
  } else if (method == "gw.app.action")
    handle_app_action(req);
}
