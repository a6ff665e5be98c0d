// SPDX-License-Identifier: MIT
// The accounts server: the OAuth2 resource-owner password grant (RFC 6749, section 4.3).
#include "services.h"
#include "sim.h"

// The steps run in order: client credentials, grant type, account password. A failed step names
// itself in *check and ends the request before a token exists. code_reply puts its number, such as
// 401, into the JSON body and leaves the HTTP status at 200.
HttpReply accounts_token(const HttpRequest& req, const Args&, std::string* check) {
  std::string id, secret;
  if (!basic_credentials(req, &id, &secret) || !same_secret(id, g_sim.keys.get("oauth_client_id")) ||
      !same_secret(secret, g_sim.keys.get("oauth_client_secret"))) {
    *check = "client";
    return code_reply(401, "invalid_client");
  }
  Fields form = split_fields(req.body, true);
  const std::string* grant = find_field(form, "grant_type");
  const std::string* user = find_field(form, "username");
  const std::string* pass = find_field(form, "password");
  if (grant == nullptr || *grant != "password" || user == nullptr || pass == nullptr) {
    *check = "grant";
    return code_reply(400, "unsupported_grant_type");
  }
  json_object* account = json_get(g_sim.state.section("accounts"), user->c_str());
  if (account == nullptr || !same_secret(json_str(account, "password"), *pass)) {
    *check = "password";
    return code_reply(401, "invalid_grant");
  }
  *check = "ok";
  std::string token = random_hex(32);
  // The token is the key and the user name its value, so api_bind can go from a presented token
  // back to the account. Earlier tokens of the same user stay valid beside it.
  json_set_string(g_sim.state.section("account_tokens"), token.c_str(), *user);
  save_state();
  JsonPtr more = json_new_object();
  json_set_string(more.get(), "token", token);
  json_set_string(more.get(), "access_token", token);
  json_set_string(more.get(), "token_type", "bearer");
  json_set_int(more.get(), "expires_in", 7200);
  return ok_reply(more.get());
}
