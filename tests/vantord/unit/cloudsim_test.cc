// SPDX-License-Identifier: MIT
// cloudsim's own promises that the other tests lean on: the upgrade offers, answers to requests
// it does not serve, state that survives a restart, and answers shaped by fault rules.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "cloudsim_peer.h"
#include "vantord/cloud/lifecycle.h"
#include "vantord/http/request.h"
#include "vantord/http/request_loop.h"
#include "vantord/test_support.h"

namespace {

// Checks the simulated cloud itself through the daemon's own client: upgrade offers, refusals,
// state kept over a restart, and answers altered by fault rules. The peer starts from a prepared
// state with one active device and one offer, and the settings are given the matching id and key.
// Requests go out either through the fixture's get(), which returns the raw reply text, or through
// vantord_api, which turns the reply into a result code. The API connection outlives a single
// request, so it is closed after each test and after a restart.
constexpr const char* kDeviceId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";

// The id and key written here must match the settings made in SetUp, otherwise the device-key
// check refuses the requests. Only nimbard has an offer, which leaves other app names for the
// refusal case.
std::string state_with_offer() {
  return std::string(R"({"devices":{")") + kDeviceId + R"(":{"mac":")" + kTestMacText +
         R"(","device_key":"K1","active_state":"true","bind_status":"false"}},)" +
         R"("offers":{"nimbard":{"app_name":"nimbard","to_version":"1.0.3","force_upgrade":true}}})";
}

class CloudSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    ASSERT_TRUE(prepare_cloud_client(root_.path()));
    ASSERT_TRUE(peer_.start({}, state_with_offer()));
    settings_set(&DaemonSettings::device_id, kDeviceId);
    settings_set(&DaemonSettings::device_key, "K1");
    settings_set(&DaemonSettings::active_state, "true");
  }
  // api_connection is shared by the whole process. Left open, it would carry a connection to this
  // test's peer into the next test.
  void TearDown() override { close_https(&api_connection); }
  // One GET with the device key to the API host; the exchange's result and the reply text.
  int get(const std::string& path, std::string* reply, const char* host = CloudPeer::kApiHost) {
    char req[kRequestSize];
    // -1 means that the request text could not be built and nothing was sent. Any other result
    // comes from the exchange.
    if (construct_request(req, sizeof req, "GET", path.c_str(), nullptr, "KEY") != 0) return -1;
    json_object* json = nullptr;
    int rc = new_https_request_2(nullptr, host, req, nullptr, &json);
    *reply = json ? json_object_to_json_string_ext(json, JSON_C_TO_STRING_PLAIN) : "";
    // The reply text had to be copied out before this: the string belongs to the object and goes
    // with it. A null object is accepted.
    json_object_put(json);
    return rc;
  }
  TempRoot root_;
  CloudPeer peer_{root_.at("/peer")};
};

TEST_F(CloudSimTest, UpgradeOffersForKnownApps) {
  std::string reply;
  const std::string q = std::string("?platform=KX520&product_type=KX520&language=en&device_id=") + kDeviceId;
  // get() reports only whether the exchange worked, so the refusals below return 0 as well and
  // must be told apart by their text.
  ASSERT_EQ(get("/v1/res/upgrade/apps/nimbard" + q + "&cloudserver=off", &reply), 0);
  EXPECT_EQ(reply, R"({"status":"ok","data":{"app_name":"nimbard","to_version":"1.0.3","force_upgrade":true}})");
  ASSERT_EQ(get("/v1/res/upgrade/apps/ferncore" + q, &reply), 0);
  EXPECT_EQ(reply, R"({"status":"error","message":"no offer for this app"})");
  // The same request as the first one that succeeded, apart from the trailing parameter, so the
  // refusal comes from the key alone.
  settings_set(&DaemonSettings::device_key, "wrong");
  ASSERT_EQ(get("/v1/res/upgrade/apps/nimbard" + q, &reply), 0);
  EXPECT_EQ(reply, R"({"status":"error","message":"device key invalid","code":2201})");
  EXPECT_EQ(jstr(peer_.last("upgrade_apps").get(), {"check"}), "key");
}

TEST_F(CloudSimTest, RequestsItDoesNotServe) {
  std::string reply;
  ASSERT_EQ(get("/v1/nothing/here", &reply), 0);
  EXPECT_EQ(reply, R"({"code":1003,"message":"no such operation"})");
  settings_set(&DaemonSettings::api_server, "other.cloud.test");  // the Host header
  // The connection still goes to the usual API host; only the name in the Host header has changed,
  // and the peer judges by that.
  ASSERT_EQ(get("/v1/devices/x", &reply), 0);
  EXPECT_EQ(reply, R"({"code":1003,"message":"unknown host"})");
  auto reqs = peer_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The HTTP status was 404 although get() returned 0: a status other than 200 is not a failed
  // exchange when the reply can be read.
  EXPECT_EQ(jstr(reqs[0].get(), {"status"}), "404");
  EXPECT_EQ(jstr(reqs[1].get(), {"check"}), "host");
}

TEST_F(CloudSimTest, StateSurvivesARestart) {
  ASSERT_EQ(vantord_api(nullptr, "create_authcode"), 0);
  std::string code = settings_get(&DaemonSettings::device_authcode);
  ASSERT_TRUE(peer_.restart());
  // The kept connection led to the process that has ended, so it is dropped and the next call
  // opens a new one.
  close_https(&api_connection);
  // Emptied so that the code compared below can only have come from the restarted peer and not
  // from the setting left by create_authcode.
  settings_set(&DaemonSettings::device_authcode, "");
  ASSERT_EQ(vantord_api(nullptr, "get_authcode"), 0);
  EXPECT_EQ(settings_get(&DaemonSettings::device_authcode), code);
}

TEST_F(CloudSimTest, ShapedAnswersStillReadWhole) {
  const struct {
    const char* fault;
    int rc;
  } cases[] = {
      {R"({"route":"devinfo","split":120,"pause_ms":200})", 0},  // the body's rest follows in time
      {R"({"route":"devinfo","delay_ms":200})", 0},
      {R"({"route":"devinfo","no_length":true})", 0},       // one chunk, read as it stands
      {R"({"route":"devinfo","status":500,"code":0})", 0},  // the code decides, not the status
      {R"({"route":"devinfo","close_after":true})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    peer_.set_faults(std::string(R"({"faults":[)") + c.fault + "]}");
    EXPECT_EQ(vantord_api(nullptr, "devinfo"), c.rc);
    // The peer records the rule it applied, letter for letter. Without this check a rule that
    // never matched would pass unnoticed, since each row expects 0, the same as an ordinary
    // answer.
    EXPECT_EQ(jstr(peer_.last("devinfo").get(), {"fault"}), c.fault);
  }
  // A rule with a count applies that many times.
  peer_.set_faults(R"({"faults":[{"route":"devinfo","code":2201,"times":2}]})");
  // Two calls use up the rule, and the third gets the ordinary answer again.
  EXPECT_EQ(vantord_api(nullptr, "devinfo"), 2201);
  EXPECT_EQ(vantord_api(nullptr, "devinfo"), 2201);
  EXPECT_EQ(vantord_api(nullptr, "devinfo"), 0);
}

}  // namespace
