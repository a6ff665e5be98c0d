// SPDX-License-Identifier: MIT
// The persistent connections and the request loop that reuses them: a connection the server has
// closed is reopened before the request, and a request that fails on a connection opened
// before the call is sent once more on a new one.
#pragma once
#include "vantord/core/mutex.h"
#include "vantord/http/connection.h"

struct json_object;

// The persistent connections, for the life of the process. api_connection and
// accounts_connection belong to start-up, then to the Parameter Service thread; upgrade_connection
// to the upgrade thread and its download and install threads, each use under
// upgrade_connection_mutex.
extern HttpsConnection api_connection;
extern HttpsConnection accounts_connection;
extern Mutex upgrade_connection_mutex;
extern HttpsConnection upgrade_connection GUARDED_BY(upgrade_connection_mutex);
// upgrade_connection for the holder of its lock. The analysis checks a use of the connection
// itself, not of an address taken with `&`: callers that hand it on take it from here.
inline HttpsConnection* held_upgrade_connection() REQUIRES(upgrade_connection_mutex) { return &upgrade_connection; }

// Start-up: api_connection and accounts_connection initialised, not connected, no cached address.
void persistent_connections_init();

// The API server or the accounts server changed: the connections to it are closed and their
// cached addresses cleared, so that the next request resolves and connects to the new server.
// upgrade_connection is reset under its lock.
void forget_api_server();
void forget_accounts_server();

// The exchange's result (0, 15, 21, 22) or connect_https's (11 to 14). conn nullptr means
// api_connection. save_path and json may be nullptr.
int new_https_request_2(HttpsConnection* conn, const char* host, const char* request, const char* save_path,
                        json_object** json);
