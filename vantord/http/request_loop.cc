// SPDX-License-Identifier: MIT
#include "vantord/http/request_loop.h"

#include <netinet/tcp.h>
#include <unistd.h>

#include "vantord/core/zd_log/zd_log.h"
#include "vantord/http/request.h"

HttpsConnection api_connection;
HttpsConnection accounts_connection;
HttpsConnection upgrade_connection;
Mutex upgrade_connection_mutex;

namespace {

void forget_connection(HttpsConnection* conn) {
  close_https(conn);
  conn->server_addr.sin_addr.s_addr = 0;
}

}  // namespace

void persistent_connections_init() {
  for (HttpsConnection* c : {&api_connection, &accounts_connection}) {
    https_conn_init(c);
    c->server_addr.sin_addr.s_addr = 0;
  }
}

void forget_api_server() {
  forget_connection(&api_connection);
  MutexLock lock(upgrade_connection_mutex);
  forget_connection(held_upgrade_connection());
}

void forget_accounts_server() { forget_connection(&accounts_connection); }

int new_https_request_2(HttpsConnection* conn, const char* host, const char* request, const char* save_path,
                        json_object** json) {
  if (conn == nullptr) conn = &api_connection;
  bool fresh = false;
  for (;;) {
    if (conn->socket != -1) {
      ZLOG(ZD_API, 8, "check https connection....");
      int state = tcp_state(conn->socket);
      if (state < 0) {
        // An unknown state does not stop the request; if it then fails, the retry below opens a
        // new connection.
        ZLOG(ZD_API, 1, "check https connection fail....");
      } else if (state == TCP_CLOSE_WAIT || https_unread_waiting(conn)) {
        if (state != TCP_CLOSE_WAIT) ZERR("bytes of an earlier response wait on the connection");
        close_https(conn);
        ZLOG(ZD_API, 1, "reconnect https....");
        continue;
      }
    }
    if (conn->socket == -1) {
      ZLOG(ZD_API, 1, "%d start connect https....", static_cast<int>(getpid()));
      int rc = connect_https(conn, host);
      if (rc != 0) {
        ZERR("failed connect https!");
        return rc;
      }
      fresh = true;
    }
    int rc = https_handle_request(conn, request, save_path, json);
    // fresh limits the loop to one resend, since a failure on a connection opened in this call is
    // final.
    if (rc == 0 || fresh) return rc;
    // Failed on a connection opened before this call: once more on a new connection.
    close_https(conn);
  }
}
