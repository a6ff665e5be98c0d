// SPDX-License-Identifier: MIT
// The version query: one GET of /v1/res/upgrade/apps/NAME over upgrade_connection and the
// reading of its reply into a scratch record.
#pragma once
#include <cstddef>

struct AppInfo;
struct json_object;
struct HttpsConnection;

// Query results besides 0 and the exchange's own codes.
constexpr int kQuerySkipped = 9999;  // no API server, or skipped after a failure in the pass
constexpr int kQueryNoConnect = 15;
constexpr int kQueryNoName = 12;
constexpr int kQueryBadReply = 1000;
constexpr int kQueryNotOk = 1004;

// The request text (GET `path` on the API server, authorization "KEY"). 0 or -1 (too long).
int buildUpgradeRequest(char* out, size_t out_size, const char* path);
// One exchange on `conn` with the reconnect rules of the persistent connections; a failed
// connect gives 15 (12 when the name was not resolved). The caller holds the connection's lock.
int https_upgrade_request(HttpsConnection* conn, const char* host, const char* request, json_object** reply);
// Fills `scratch` from the reply. 0, 1000 (missing or not an object), 1004 ("status" not "ok").
int parseRemoteAppInfo(json_object* reply, AppInfo* scratch, const char* name);
// Asks for the offer of `name` into `scratch`: 0 or a code above. For "nimbard" an offer
// with "cloudserver" "on" switches the run mode on.
int getRemoteAppInfo(const char* name, AppInfo* scratch);
