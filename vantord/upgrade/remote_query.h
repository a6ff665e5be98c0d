// SPDX-License-Identifier: MIT
// The version query: one GET of /v1/res/upgrade/apps/NAME over upgrade_connection and the
// reading of its reply into a scratch record.
#pragma once
#include <cstddef>

#include "vantord/core/result.h"

struct AppInfo;
struct json_object;
struct HttpsConnection;

// The request text (GET `path` on the API server, authorization "KEY"). 0 or -1 (too long).
int buildUpgradeRequest(char* out, size_t out_size, const char* path);
// One exchange on `conn` with the reconnect rules of the persistent connections; a failed
// connect gives EXCHANGE_NOT_CONNECTED (CONNECT_NO_NAME when the name was not resolved). The
// caller holds the connection's lock.
int https_upgrade_request(HttpsConnection* conn, const char* host, const char* request, json_object** reply);
// Fills `scratch` from the reply. 0, UPGRADE_BAD_JSON (missing or not an object) or
// CLOUD_DEVICE_UNKNOWN ("status" not "ok").
int parseRemoteAppInfo(json_object* reply, AppInfo* scratch, const char* name);
// Asks for the offer of `name` into `scratch`: 0, UPGRADE_SKIPPED without an API server, a code
// above, or an exchange's code (core/result.h). For "nimbard" an offer
// with "cloudserver" "on" switches the run mode on.
int getRemoteAppInfo(const char* name, AppInfo* scratch);
