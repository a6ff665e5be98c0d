// SPDX-License-Identifier: MIT
// The version query's request text, the reading of its reply, and the upgrade connection kept
// open between queries.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cloudsim_peer.h"
#include "vantord/core/settings/settings.h"
#include "vantord/http/connection.h"
#include "vantord/test_support.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/upgrade/remote_query.h"

namespace {

TEST(UpgradeRequest, Text) {
  settings_set(&DaemonSettings::api_server, "api.cloud.test");
  settings_set(&DaemonSettings::device_key, "abc");
  char req[1024];
  ASSERT_EQ(buildUpgradeRequest(req, sizeof req, "/v1/res/upgrade/apps/nimbard?platform=KX520"), 0);
  EXPECT_STREQ(req,
               "GET /v1/res/upgrade/apps/nimbard?platform=KX520 HTTP/1.1\n"
               "Host: api.cloud.test\n"
               "Authorization: Basic YWJjOngtYXV0aC1kZXZpY2U=\n"  // abc:x-auth-device
               "User-Agent:Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\n"
               "Accept: */*\nAccept-Language: zh-cn\nAccept-Encoding: gzip, deflate\n"
               "Connection: keep-alive\n\r\n\r\n");
  EXPECT_EQ(buildUpgradeRequest(req, 64, std::string(100, 'p').c_str()), -1);
  // The whole text and its terminator must fit: one byte less is refused, not cut.
  const std::string path(100, 'p');
  ASSERT_EQ(buildUpgradeRequest(req, sizeof req, path.c_str()), 0);
  const size_t len = std::strlen(req);
  EXPECT_EQ(buildUpgradeRequest(req, len, path.c_str()), -1);
  EXPECT_STREQ(req, "");
  EXPECT_EQ(buildUpgradeRequest(req, len + 1, path.c_str()), 0);
}

TEST(UpgradeReply, Cases) {
  const struct {
    const char* reply;  // nullptr: no reply
    int want;
    const char* version;  // the scratch record's version afterwards, "-" absent
    int32_t requested;
  } cases[] = {
      {nullptr, 1000, "-", 0},
      {"[1,2]", 1000, "-", 0},
      {R"({"status":"error","data":{"to_version":"2.0"}})", 1004, "-", 0},
      {R"({"data":{"to_version":"2.0"},"status":"error"})", 1004, "2.0", 0},  // keys in order
      {R"({"status":"ok","data":{"version":"9.9","to_version":"2.0","force_upgrade":"true"}})", 0, "2.0", 1},
      {R"({"data":{"version":"9.9","size":"12"}})", 0, "-", 0},  // no "status" is accepted
      {R"({"status":"ok"})", 0, "-", 0},
  };
  for (const auto& c : cases) {
    json_object* reply = c.reply ? json_tokener_parse(c.reply) : nullptr;
    AppInfo scratch;
    scratch.version = "stale";
    scratch.link = "stale";
    EXPECT_EQ(parseRemoteAppInfo(reply, &scratch, "ferncore"), c.want) << (c.reply ? c.reply : "null");
    EXPECT_EQ(scratch.version.value_or("-"), c.version) << (c.reply ? c.reply : "null");
    EXPECT_FALSE(scratch.link.has_value()) << "cleared first";
    EXPECT_EQ(scratch.upgrade_requested.load(), c.requested);
    if (c.want == 0 && std::string(c.reply).find("data") != std::string::npos) {
      EXPECT_EQ(scratch.app_name, "ferncore");
    }
    json_object_put(reply);
  }
}

// The late rest of a reply that was longer than it stated is not read as the next query's reply:
// the next query goes on a new connection and gets its own.
TEST(UpgradeQuery, LateBytesOfAnEarlierReplyAreNotTheNextReply) {
  VT_REQUIRE_NETNS();
  TempRoot root;
  ASSERT_TRUE(prepare_cloud_client(root.path()));
  CloudPeer peer(root.at("/peer"));
  ASSERT_TRUE(peer.start());
  const std::string stale =
      R"(HTTP/1.1 200 OK\r\nContent-Length: 43\r\n\r\n{\"status\":\"ok\",\"data\":{\"to_version\":\"0.0\"}})";
  peer.set_faults(
      std::string(R"({"faults":[)") +
      R"({"route":"upgrade_apps","times":1,"body":"{\"status\":\"ok\",\"data\":{\"to_version\":\"1.0\"}}",)" +
      R"("extra_ms":200,"extra":")" + stale + R"("},)" +
      R"({"route":"upgrade_apps","body":"{\"status\":\"ok\",\"data\":{\"to_version\":\"2.0\"}}"}]})");
  char req[1024];
  ASSERT_EQ(buildUpgradeRequest(req, sizeof req, "/v1/res/upgrade/apps/ferncore?platform=KX520"), 0);
  HttpsConnection conn;
  for (const char* want : {"1.0", "2.0", "2.0"}) {
    json_object* reply = nullptr;
    ASSERT_EQ(https_upgrade_request(&conn, CloudPeer::kApiHost, req, &reply), 0);
    AppInfo scratch;
    EXPECT_EQ(parseRemoteAppInfo(reply, &scratch, "ferncore"), 0);
    EXPECT_EQ(scratch.version.value_or("-"), want);
    json_object_put(reply);
    usleep(500 * 1000);  // the late bytes have come
  }
  close_https(&conn);
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(jstr(reqs[1].get(), {"conn"}), jstr(reqs[0].get(), {"conn"}));
  EXPECT_EQ(jstr(reqs[2].get(), {"conn"}), jstr(reqs[1].get(), {"conn"}));
}

TEST(UpgradeQuery, NoApiServerSendsNothing) {
  settings_set(&DaemonSettings::api_server, "");
  AppInfo scratch;
  EXPECT_EQ(getRemoteAppInfo("ferncore", &scratch), UPGRADE_SKIPPED);
}

}  // namespace
