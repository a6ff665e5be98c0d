// SPDX-License-Identifier: MIT
#include "vantord/cloud/login.h"

#include <netinet/tcp.h>
#include <openssl/crypto.h>

#include "vantord/cloud/reply.h"
#include "vantord/cloud/request_text.h"
#include "vantord/core/settings/keys.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/digest/encoding.h"
#include "vantord/http/request.h"
#include "vantord/http/request_loop.h"

namespace {

constexpr size_t kClientCredentialB64Size = 512;

// One request on accounts_connection: a connection the server has closed is reopened first, and
// a failure on a connection that was open before is retried once on a new one. *unreachable is
// set when the connect failed.
int exchange(HttpsConnection* conn, const char* host, const char* request, json_object** json, bool* unreachable) {
  // Limits the loop to one retry. On an old connection a failed request closes it, the second pass
  // connects and sets fresh, and a second failure is returned. This relies on close_https leaving
  // the socket at -1.
  bool fresh = false;
  for (;;) {
    // In CLOSE_WAIT the peer has already closed its side, so a request sent there could not count
    // on a reply.
    if (conn->socket != -1 && tcp_state(conn->socket) == TCP_CLOSE_WAIT) close_https(conn);
    if (conn->socket == -1) {
      int rc = connect_https(conn, host);
      if (rc != 0) {
        zd_log_error("login_accounts", __LINE__, "connect_https fail");
        *unreachable = true;
        return rc;
      }
      fresh = true;
    }
    int rc = https_handle_request(conn, request, nullptr, json);
    if (rc == 0 || fresh) return rc;
    close_https(conn);
  }
}

}  // namespace

std::string form_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Without the cast a byte above 7F could be negative and index outside hex. The byte C3 gives
    // hex[12] and hex[3], so "%C3"; a space becomes "%20", not "+".
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int login_accounts(const char* host) {
  DaemonKeys keys = daemon_keys();
  if (keys.oauth_client_id.empty() || keys.oauth_client_secret.empty()) {
    zd_log_error("login_accounts", __LINE__, "no OAuth2 client credentials in the key file");
    return CLOUD_NO_ACCOUNTS_SERVER;
  }
  std::string client = keys.oauth_client_id + ":" + keys.oauth_client_secret;
  // The extra zero byte lies beyond the size given to base64_encode and ends the text for the %s
  // below.
  char client_b64[kClientCredentialB64Size + 1] = {};
  base64_encode(client.data(), client.size(), client_b64, kClientCredentialB64Size);
  // Encoding keeps a "&" or "=" in the user name or password from being read as a field separator.
  std::string body =
      "grant_type=password&scope=everything&username=" + form_encode(settings_get(&DaemonSettings::account_username)) +
      "&password=" + form_encode(settings_get(&DaemonSettings::account_password));
  char request[kRequestSize];
  int rc = format_bounded(request, sizeof request,
                          "POST /oauth2/token HTTP/1.1\n"
                          "Host: %s\n"
                          "User-Agent:Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\n"
                          "Accept: */*\n"
                          "Content-Type:application/x-www-form-urlencoded\n"
                          "Authorization: Basic %s\n"
                          "Content-Length: %zu\n"
                          "Connection: Close\r\n\r\n"
                          "%s\r\n",
                          host, client_b64, body.size(), body.c_str());
  // Stands before the check of rc so that the early return wipes this buffer too.
  OPENSSL_cleanse(client_b64, sizeof client_b64);
  if (rc != 0) return rc;

  HttpsConnection* conn = &accounts_connection;
  json_object* raw = nullptr;
  bool unreachable = false;
  rc = exchange(conn, host, request, &raw, &unreachable);
  OPENSSL_cleanse(request, sizeof request);
  // Closed after success and failure alike; the reply is already held in raw.
  close_https(conn);
  JsonPtr reply(raw);
  // Must precede the code check, which clears the token: a network outage should not cost the
  // device its login.
  if (unreachable) return rc;
  // An exchange that failed after connecting counts as a reply without a code, and so ends as a
  // refusal.
  int code = rc == 0 ? get_response_code_from_json_resp(reply.get()) : CLOUD_NO_CODE;
  if (code != 0) {
    zd_log(ZD_FUNCTION, 6, "login_accounts", __LINE__, "login_accounts failed, code %d", code);
    settings_set(&DaemonSettings::token, "");
    return CLOUD_LOGIN_REFUSED;
  }
  // FIT_REFUSE leaves the earlier token in place, since a cut token would be useless.
  if (store_reply_value(reply.get(), "token", &DaemonSettings::token, FIT_REFUSE) == kValueTooLong)
    return CLOUD_NO_CODE;
  return 0;
}
