// SPDX-License-Identifier: MIT
// Which operation a request asks for: the service by its Host header (the API, accounts and
// hosted-PBX host names), then the method and the path pattern.
#pragma once
#include <string>

#include "http_message.h"
#include "services.h"

struct RouteMatch {
  std::string service;  // "api", "accounts", "pbx", or "" for a host cloudsim does not serve
  std::string route;    // the route's name, or "" when none matches
  Handler handler = nullptr;
  Args args;  // the path's variable segments
};

RouteMatch match_route(const HttpRequest& req);
