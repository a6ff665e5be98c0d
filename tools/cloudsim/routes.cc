// SPDX-License-Identifier: MIT
#include "routes.h"

#include <vector>

#include "sim.h"

namespace {

struct Route {
  const char* service;
  const char* method;
  const char* pattern;  // "*" stands for one non-empty path segment
  const char* name;
  Handler handler;
};

// In matching order: the fixed "authcodes" segment before the device id.
const Route kRoutes[] = {
    {"api", "POST", "/v1/devices/authcodes", "authcode_create", api_authcode_create},
    {"api", "GET", "/v1/devices/authcodes", "authcode_get", api_authcode_get},
    {"api", "DELETE", "/v1/devices/authcodes/*", "authcode_delete", api_authcode_delete},
    {"api", "GET", "/v1/devices/*", "devinfo", api_devinfo},
    {"api", "PUT", "/v1/devices/*", "device_update", api_device_update},
    {"api", "POST", "/v1/devices/*/actions/activate", "activate", api_activate},
    {"api", "POST", "/v1/devices/*/actions/bind", "bind", api_bind},
    {"api", "DELETE", "/v1/devices/*/actions/bind", "unbind", api_unbind},
    {"api", "POST", "/v1/services/cloudwatch/metrics", "metrics", api_metrics},
    {"api", "GET", "/v1/res/upgrade/apps/*", "upgrade_apps", api_upgrade_apps},
    {"accounts", "POST", "/oauth2/token", "oauth_token", accounts_token},
    {"pbx", "POST", "/v1/ippbx/activatecode", "pbx_qr", pbx_qr},
    {"pbx", "GET", "/v1/ippbx/activatecode", "pbx_qr_status", pbx_qr_status},
    {"pbx", "POST", "/v1/ippbx/activate", "pbx_activate", pbx_activate},
    {"pbx", "GET", "/v1/ippbx/config", "pbx_config", pbx_config},
    {"pbx", "GET", "/v1/ippbx/status", "pbx_status", pbx_status},
    {"pbx", "GET", "/v1/ippbx/extensions", "pbx_extensions", pbx_extensions},
};

// "/a/b" gives "", "a", "b" and "/a/" gives "", "a", "", so a trailing slash counts as one more
// segment.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (!path.empty() && path.back() == '/') out.push_back("");
  return out;
}

bool match(const char* pattern, const std::vector<std::string>& segs, Args* args) {
  std::vector<std::string> want = segments(pattern);
  if (want.size() != segs.size()) return false;
  Args got;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*") {
      if (segs[i].empty()) return false;
      // Decoded after the split, so an escaped slash stays inside its segment.
      got.push_back(percent_decode(segs[i], false));
    } else if (want[i] != segs[i]) {
      return false;
    }
  }
  *args = std::move(got);
  return true;
}

std::string service_of(std::string host) {
  size_t colon = host.find(':');
  // Drops the port: "api.cloud.test:443" is compared as "api.cloud.test".
  if (colon != std::string::npos) host.resize(colon);
  if (iequals(host, g_sim.opt.api_host)) return "api";
  if (iequals(host, g_sim.opt.accounts_host)) return "accounts";
  if (iequals(host, g_sim.opt.pbx_host)) return "pbx";
  return "";
}

}  // namespace

RouteMatch match_route(const HttpRequest& req) {
  RouteMatch m;
  m.service = service_of(req.header("Host"));
  if (m.service.empty()) return m;
  std::vector<std::string> segs = segments(req.path);
  // First match wins: with devinfo placed ahead, GET /v1/devices/authcodes would be taken for a
  // device named authcodes.
  for (const Route& r : kRoutes) {
    if (m.service != r.service || req.method != r.method) continue;
    if (match(r.pattern, segs, &m.args)) {
      m.route = r.name;
      m.handler = r.handler;
      return m;
    }
  }
  return m;
}
