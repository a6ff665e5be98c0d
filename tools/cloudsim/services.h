// SPDX-License-Identifier: MIT
// The operations of the three cloud services. Each handler runs under the state lock, answers one
// request and says in *check whether its credentials and signature held ("ok") or what failed.
//
// Codes of the device-management cloud as cloudsim gives them:
//   0 ok; 1001 bad signature or timestamp; 1002 missing or bad parameter; 1003 no such operation;
//   1004 device unknown or not activated; 1005 no such authorisation code; 2005 boot already
//   reported; 2101 account or activation token unknown; 2201 device key refused.
// Accounts server: 0 ok; 401 client credentials or user name and password refused; 400 bad grant.
// Hosted PBX cloud: 0 ok; 1001, 1002 as above; 4001 verification code refused; 4002 activation
//   token unknown; 4003 QR code not scanned yet; 20006 access token unknown.
#pragma once
#include <string>
#include <vector>

#include "http_message.h"
#include "json_util.h"

using Args = std::vector<std::string>;
using Handler = HttpReply (*)(const HttpRequest& req, const Args& args, std::string* check);

// Device management (api host).
HttpReply api_devinfo(const HttpRequest&, const Args&, std::string*);
HttpReply api_activate(const HttpRequest&, const Args&, std::string*);
HttpReply api_metrics(const HttpRequest&, const Args&, std::string*);
HttpReply api_device_update(const HttpRequest&, const Args&, std::string*);
HttpReply api_bind(const HttpRequest&, const Args&, std::string*);
HttpReply api_unbind(const HttpRequest&, const Args&, std::string*);
HttpReply api_authcode_create(const HttpRequest&, const Args&, std::string*);
HttpReply api_authcode_get(const HttpRequest&, const Args&, std::string*);
HttpReply api_authcode_delete(const HttpRequest&, const Args&, std::string*);
HttpReply api_upgrade_apps(const HttpRequest&, const Args&, std::string*);
// Accounts (accounts host).
HttpReply accounts_token(const HttpRequest&, const Args&, std::string*);
// Hosted PBX (pbx host).
HttpReply pbx_qr(const HttpRequest&, const Args&, std::string*);
HttpReply pbx_qr_status(const HttpRequest&, const Args&, std::string*);
HttpReply pbx_activate(const HttpRequest&, const Args&, std::string*);
HttpReply pbx_config(const HttpRequest&, const Args&, std::string*);
HttpReply pbx_status(const HttpRequest&, const Args&, std::string*);
HttpReply pbx_extensions(const HttpRequest&, const Args&, std::string*);

// Shared by the handlers.
HttpReply json_reply(json_object* o);             // the object as the answer; its "code" goes to the log
HttpReply ok_reply(json_object* more = nullptr);  // {"code":0,"message":"ok", ...more's members}
bool timestamp_fresh(const std::string& ts);      // decimal seconds within the allowed window
std::string random_hex(size_t n);
std::string random_alnum(size_t n);
std::string make_device_id();  // 8-4-4-4-12 lowercase hex
void save_state();
