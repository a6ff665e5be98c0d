// SPDX-License-Identifier: MIT
// The account login against cloudsim's accounts server: the request as sent, the form-encoded
// user name and password, refusals that clear the token, an unreachable server that keeps it.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "cloudsim_peer.h"
#include "vantord/cloud/lifecycle.h"
#include "vantord/cloud/login.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/keys.h"
#include "vantord/digest/encoding.h"
#include "vantord/http/request_loop.h"
#include "vantord/test_support.h"

namespace {

// Logs in with login_accounts, directly or through the "cloudLogin" event, and checks the result,
// the stored token and the request as cloudsim recorded it. The call gets just the host; user and
// password come from the settings, so login_as has to run before a login that should succeed. The
// tests draw a line for the old token: a refused or unreadable answer clears it, while a server
// that was not reached, missing client credentials or an overlong new token leave it.
class CloudLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    ASSERT_TRUE(prepare_cloud_client(root_.path()));
  }
  void login_as(const std::string& user, const std::string& password) {
    settings_set(&DaemonSettings::account_username, user);
    settings_set(&DaemonSettings::account_password, password);
  }
  TempRoot root_;
  CloudPeer peer_{root_.at("/peer")};
};

TEST(CloudFormEncodingTest, OnlyUnreservedCharactersStay) {
  EXPECT_EQ(form_encode("Ab9-._~"), "Ab9-._~");
  // Each of these would change the meaning of a form body: "&" and "=" separate, "+" stands for a
  // blank and "%" starts an escape. A blank becomes %20, not "+".
  EXPECT_EQ(form_encode("p&ss=w rd+%"), "p%26ss%3Dw%20rd%2B%25");
  // A byte above 0x7F is negative where char is signed, so it has to be treated as unsigned to
  // give the two digits E4.
  EXPECT_EQ(form_encode("\xE4/:"), "%E4%2F%3A");
  EXPECT_EQ(form_encode(""), "");
}

TEST_F(CloudLoginTest, RequestAsSentAndTheTokenKept) {
  ASSERT_TRUE(peer_.start({"--account", "ab=cd"}));
  login_as("ab", "cd");
  ASSERT_EQ(login_accounts(CloudPeer::kAccountsHost), 0);
  JsonPtr r = peer_.last("oauth_token");
  ASSERT_TRUE(r);
  char b64[128] = {};
  // Basic authentication carries "id:secret" in base64; it is computed from the daemon's keys.
  std::string client = daemon_keys().oauth_client_id + ":" + daemon_keys().oauth_client_secret;
  base64_encode(client.data(), client.size(), b64, sizeof b64);
  // Compared as a whole, so a changed order or an added header fails. Header lines end in a bare
  // newline, and just the end of the head has CR LF. The length 60 is the body below: 19 + 16 + 11
  // + 11 characters and three "&".
  EXPECT_EQ(jstr(r.get(), {"head"}),
            std::string("POST /oauth2/token HTTP/1.1\nHost: accounts.cloud.test\n"
                        "User-Agent:Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\nAccept: */*\n"
                        "Content-Type:application/x-www-form-urlencoded\nAuthorization: Basic ") +
                b64 + "\nContent-Length: 60\nConnection: Close\r\n\r\n");
  EXPECT_EQ(jstr(r.get(), {"body"}), "grant_type=password&scope=everything&username=ab&password=cd");
  // These two bytes follow the body and are not counted in its Content-Length.
  EXPECT_EQ(jstr(r.get(), {"after"}), "\r\n");
  EXPECT_EQ(jstr(r.get(), {"check"}), "ok");
  std::string token = settings_get(&DaemonSettings::token);
  EXPECT_EQ(jstr(peer_.state().get(), {"account_tokens", token.c_str()}), "ab");
  EXPECT_EQ(accounts_connection.socket, -1);  // closed after every login
}

TEST_F(CloudLoginTest, PasswordReachesTheServerAsItIs) {
  // Ends in "%1", an incomplete escape if it were sent as it is; encoded it becomes "%251".
  const std::string password = "p&ss=w rd+%1";
  ASSERT_TRUE(peer_.start({"--account", "carol smith=" + password}));
  login_as("carol smith", password);
  ASSERT_EQ(vantord_api(nullptr, "cloudLogin"), 0);
  JsonPtr r = peer_.last("oauth_token");
  std::string body = jstr(r.get(), {"body"});
  EXPECT_EQ(body, "grant_type=password&scope=everything&username=carol%20smith&password=p%26ss%3Dw%20rd%2B%251");
  EXPECT_NE(jstr(r.get(), {"head"}).find("Content-Length: " + std::to_string(body.size()) + "\n"), std::string::npos);
  EXPECT_EQ(jstr(r.get(), {"check"}), "ok");
  for (const auto& log : {paths().debug_log, paths().msg_log, paths().err_log}) {
    EXPECT_EQ(read_file(log).find("p%26ss"), std::string::npos) << log;
    // An empty token would be found at position 0 and fail here too, so this also shows that one
    // was stored.
    EXPECT_EQ(read_file(log).find(settings_get(&DaemonSettings::token)), std::string::npos) << log;
  }
}

TEST_F(CloudLoginTest, RefusedOrUnusableAnswersClearTheToken) {
  const struct {
    const char* name;
    const char* password;
    const char* faults;
  } cases[] = {
      {"wrong password", "nope", ""},
      {"not JSON", "pw", R"({"faults":[{"route":"oauth_token","transport":"notjson"}]})"},
      {"closed after the request", "pw", R"({"faults":[{"route":"oauth_token","transport":"close"}]})"},
  };
  ASSERT_TRUE(peer_.start({"--account", "dave=pw"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.set_faults(c.faults);
    // Set again in each round, since the case before has cleared it.
    settings_set(&DaemonSettings::token, "old-token");
    login_as("dave", c.password);
    EXPECT_EQ(login_accounts(CloudPeer::kAccountsHost), 31);
    EXPECT_EQ(settings_get(&DaemonSettings::token), "");
  }
  EXPECT_EQ(jstr(peer_.requests()[0].get(), {"code"}), "401");
  EXPECT_NE(read_file(paths().debug_log).find("login_accounts failed, code 401"), std::string::npos);
}

TEST_F(CloudLoginTest, UnreachableServerOrNoClientCredentialsKeepTheToken) {
  ASSERT_TRUE(peer_.start());
  settings_set(&DaemonSettings::token, "old-token");
  EXPECT_EQ(login_accounts("nowhere.cloud.test"), 12);
  EXPECT_EQ(login_accounts("127.0.0.1:1"), 13);
  EXPECT_NE(read_file(paths().err_log).find("connect_https fail"), std::string::npos);
  DaemonKeys keys = daemon_keys();
  // The host is reachable this time, so 17 comes from the missing secret, before anything is sent.
  keys.oauth_client_secret.clear();
  keys_set(keys);
  EXPECT_EQ(login_accounts(CloudPeer::kAccountsHost), 17);
  EXPECT_EQ(settings_get(&DaemonSettings::token), "old-token");
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(CloudLoginTest, OverlongTokenIsRefused) {
  ASSERT_TRUE(peer_.start({"--account", "eve=pw"}));
  // The code is 0, so the login itself counts as accepted; a token of 64 characters is refused
  // with 92 instead of being cut to fit.
  peer_.set_faults(std::string(R"({"faults":[{"route":"oauth_token","body":"{\"code\":0,\"token\":\")") +
                   std::string(64, 't') + R"(\"}"}]})");
  settings_set(&DaemonSettings::token, "old-token");
  login_as("eve", "pw");
  EXPECT_EQ(login_accounts(CloudPeer::kAccountsHost), 92);
  EXPECT_EQ(settings_get(&DaemonSettings::token), "old-token");
}

}  // namespace
