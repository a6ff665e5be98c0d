// The persistent connections and the request loop that reuses them: a connection the server has
// closed is reopened before the request, and a request that fails on a connection opened
// before the call is sent once more on a new one.
#pragma once

#include "vantord/http/connection.h"

struct json_object;

// Start-up: api_connection and accounts_connection initialised, not connected, no cached address.
void persistent_connections_init();

// The exchange's result (0, 15, 21, 22) or connect_https's (11 to 14). conn nullptr means
// api_connection. save_path and json may be nullptr.
int new_https_request_2(HttpsConnection* conn, const char* host, const char* request, const char* save_path,
                        json_object** json);
