// SPDX-License-Identifier: MIT
// The methods of the Parameter Service's web-server requests.
#pragma once
#include <string>

#include "vantord/param/param_service.h"

// Dispatches a request by its method and sends its replies.
void http_handle_query(const ParamRequest& req);

// gw.config.get: one value group by "id".
void handle_config_get(const ParamRequest& req);
// gw.config.set: the settings names in their fixed order, one reply for most of them.
void handle_config_set(const ParamRequest& req);
// gw.boa.report: the web server's report for the cloud (kept for a resend when it fails).
void handle_boa_report(const ParamRequest& req);
// gw.app.action: plug-in upgrades, authorisation codes, the hosted PBX activation.
void handle_app_action(const ParamRequest& req);

// The value of `name` in the request text, cut to `max` characters; false when absent.
bool request_value(const ParamRequest& req, const char* name, size_t max, std::string* value);

// Stores the hosted-PBX SIP user and server, in memory and in the settings file (empty: forgotten).
void store_sip_account(const std::string& user, const std::string& server);
