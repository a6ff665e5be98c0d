// SPDX-License-Identifier: MIT
// The device lifecycle against cloudsim over real TLS, with the cloud host names resolved by the
// daemon's own resolver through dnsmasq: device id, activation, binding, reports, authorisation
// codes, the retry after 1004 and 2201, and the results that need no network traffic.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "cloudsim_peer.h"
#include "vantord/cloud/lifecycle.h"
#include "vantord/core/config/config.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/key_signatures.h"
#include "vantord/core/settings/keys.h"
#include "vantord/device/identity.h"
#include "vantord/http/request_loop.h"
#include "vantord/param/param_datagram.h"
#include "vantord/test_support.h"

namespace {

// Drives the daemon's cloud calls in-process against a cloudsim peer and checks each from several
// sides: the return code, the daemon's settings, files and logs, and the requests and state that
// the peer recorded. The fixture prepares a client root, while each test starts the peer itself,
// because its arguments and first state differ, and then injects failures with set_faults.
// Settings, paths, api_connection and g_activation_status are shared by the whole process, so a
// value left by one step is seen by the next. Several loops therefore prepare the client again,
// reset a setting or close the connection between cases.
constexpr const char* kDeviceId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";

// cloudsim's state with kDeviceId activated under `key` for the test MAC.
std::string activated_state(const std::string& key) {
  // The two maps must agree: "devices" leads from the id to the record, "macs" from the MAC text
  // back to the same id. active_state and bind_status are the texts "true" and "false", not JSON
  // booleans. The key goes in unescaped, so it must hold no quote or backslash.
  return std::string(R"({"devices":{")") + kDeviceId + R"(":{"mac":")" + kTestMacText + R"(","device_key":")" + key +
         R"(","active_state":"true","bind_status":"false","user_id":""}},"macs":{")" + kTestMacText + R"(":")" +
         kDeviceId + R"("}})";
}

class CloudLifecycleTest : public ::testing::Test {
 protected:
  // The skip returns from SetUp, so neither the preparation nor the test body runs without a
  // namespace. The namespace has to come first because a socket stays in the one it was created
  // in.
  void SetUp() override {
    VT_REQUIRE_NETNS();
    ASSERT_TRUE(prepare_cloud_client(root_.path()));
  }
  // api_connection is a global that outlives the fixture. Closing it here, before peer_ is
  // destroyed, keeps the next test from starting on a connection to a peer that is gone.
  void TearDown() override { close_https(&api_connection); }

  // The device known to cloudsim and to the daemon as activated with key K1.
  void start_activated(const std::vector<std::string>& args = {}) {
    // Both sides must hold the same key, or devinfo is answered with 2201 as in the "stale key"
    // case below. The uptime is not set here, so a test that wants no boot report has to set one
    // itself.
    ASSERT_TRUE(peer_.start(args, activated_state("K1")));
    settings_set(&DaemonSettings::device_id, kDeviceId);
    settings_set(&DaemonSettings::device_key, "K1");
    settings_set(&DaemonSettings::active_state, "true");
  }
  // Reads the settings file instead of the settings in memory, to show what was really saved. A
  // key that is not in the file gives "".
  std::string ini(const char* key) const {
    char v[128] = "";
    config_get(paths().settings_ini.c_str(), "Config", key, v, sizeof v);
    return v;
  }
  // Routes in the order the peer recorded them. Comparing the whole list catches an additional,
  // missing or swapped request, which a count for one route would not.
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& r : peer_.requests()) out.push_back(jstr(r.get(), {"route"}));
    return out;
  }
  std::string device_state(const std::string& id, std::initializer_list<const char*> path) const {
    // devs and dev point into the tree that st owns, so st has to live until jstr has built its
    // string. An unknown device gives "", the same as a field that is not there.
    JsonPtr st = peer_.state();
    json_object* devs = nullptr;
    json_object* dev = nullptr;
    if (!json_object_object_get_ex(st.get(), "devices", &devs) || !json_object_object_get_ex(devs, id.c_str(), &dev))
      return "";
    return jstr(dev, path);
  }

  // root_ must be declared before peer_: its path is used to construct peer_, and in the reverse
  // order of destruction the peer goes before its directory is removed.
  TempRoot root_;
  CloudPeer peer_{root_.at("/peer")};
};

// A first boot from the placeholder id to the boot report in one call of active_device(). The id
// and the key are made up by the cloud, so the test reads them from the settings and compares them
// with cloudsim's state instead of with fixed texts.
TEST_F(CloudLifecycleTest, PlaceholderDeviceGetsItsIdIsActivatedAndReportsItsBoot) {
  ASSERT_TRUE(peer_.start());
  ASSERT_EQ(active_device(), 0);

  std::string id = settings_get(&DaemonSettings::device_id);
  EXPECT_TRUE(device_id_valid(id.c_str())) << id;
  EXPECT_EQ(device_state(id, {"mac"}), kTestMacText);
  EXPECT_EQ(device_state(id, {"platform"}), "KX520");
  std::string key = settings_get(&DaemonSettings::device_key);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(device_state(id, {"device_key"}), key);
  EXPECT_EQ(settings_get(&DaemonSettings::active_state), "true");
  // The new key and state must be in the settings file too, not just in memory, or they would be
  // lost with the process.
  EXPECT_EQ(ini("device_key"), key);
  EXPECT_EQ(ini("active_state"), "true");
  EXPECT_EQ(settings_get(&DaemonSettings::bind_status), "false");
  EXPECT_EQ(settings_get(&DaemonSettings::uptime), "12345.67");
  EXPECT_EQ(device_state(id, {"boot_uptime"}), "12345.67");
  EXPECT_EQ(device_state(id, {"reported", "cloud_server"}), "off");
  EXPECT_EQ(device_state(id, {"reported", "product_version"}), "3.4.1");

  // "activate" stands twice because asking for an id and activating use the same action; just the
  // id in the path tells them apart, "devid" in the first and the new id in the second. The last
  // entry, "metrics", is the boot report.
  EXPECT_EQ(routes(), (std::vector<std::string>{"activate", "activate", "devinfo", "device_update", "metrics"}));
  auto reqs = peer_.requests();
  // get_deviceID: the placeholder path, the MAC text, the product fields, a good signature.
  json_object* first = reqs[0].get();
  EXPECT_EQ(jstr(first, {"path"}), "/v1/devices/devid/actions/activate");
  EXPECT_EQ(jstr(first, {"query", "device_mac"}), kTestMacText);
  EXPECT_EQ(jstr(first, {"query", "platform"}), "KX520");
  EXPECT_EQ(jstr(first, {"query", "product_type"}), "KX520");
  EXPECT_EQ(jstr(first, {"check"}), "ok");
  char sign[kSignatureTextSize];
  std::string ts = jstr(first, {"query", "timestamp"});
  // The signature depends on the time of sending, so it is computed again from the timestamp found
  // in the recorded request. Equality shows that the daemon signed this MAC text together with
  // this timestamp.
  ASSERT_EQ(sign_request(1, kTestMacText, ts.c_str(), sign, sizeof sign), 0);
  EXPECT_EQ(jstr(first, {"query", "sign"}), sign);
  // active: for the new id, without the product fields.
  EXPECT_EQ(jstr(reqs[1].get(), {"path"}), "/v1/devices/" + id + "/actions/activate");
  EXPECT_EQ(jstr(reqs[1].get(), {"query", "platform"}), "");
  // The KEY requests carry the new key; everything went over one kept-open connection.
  EXPECT_EQ(jstr(reqs[2].get(), {"auth_user"}), key);
  EXPECT_EQ(jstr(reqs[2].get(), {"auth_pass"}), "x-auth-device");
  for (const auto& r : reqs) EXPECT_EQ(jstr(r.get(), {"conn"}), "1");
  EXPECT_NE(read_file(paths().debug_log).find("get device_id " + id + " from api server"), std::string::npos);
  // The activation reply's device key never reaches a log.
  for (const auto& log : {paths().debug_log, paths().msg_log, paths().err_log})
    EXPECT_EQ(read_file(log).find(key), std::string::npos) << log;
}

// With an activation token set, the activation goes on to bind without a separate event. The bind
// request names the token "AT1" as its user, not the device key, and the cloud finds alice by it.
TEST_F(CloudLifecycleTest, ActivationTokenBindsTheNewDevice) {
  ASSERT_TRUE(peer_.start({"--account", "alice=pw", "--activation-token", "AT1=alice"}));
  settings_set(&DaemonSettings::active_token, "AT1");
  ASSERT_EQ(active_device(), 0);
  EXPECT_EQ(settings_get(&DaemonSettings::bind_status), "true");
  JsonPtr bind = peer_.last("bind");
  // Stops here if no bind request was made, since the next line reads from it.
  ASSERT_TRUE(bind);
  EXPECT_EQ(jstr(bind.get(), {"auth_user"}), "AT1");
  JsonPtr st = peer_.state();
  std::string user_id = jstr(st.get(), {"accounts", "alice", "user_id"});
  EXPECT_EQ(settings_get(&DaemonSettings::user_id), user_id);
  EXPECT_EQ(device_state(settings_get(&DaemonSettings::device_id), {"bind_status"}), "true");
}

// Login and binding are separate events joined by the token setting: cloudLogin stores it, and
// bind_token sends it as the user of its request. The blank and "&" in the password also take the
// form encoding through a real login.
TEST_F(CloudLifecycleTest, AccountLoginThenBindByAccountToken) {
  ASSERT_TRUE(peer_.start({"--account", "bob=s3cret & more"}));
  ASSERT_EQ(active_device(), 0);
  settings_set(&DaemonSettings::account_username, "bob");
  settings_set(&DaemonSettings::account_password, "s3cret & more");
  ASSERT_EQ(vantord_api(nullptr, "cloudLogin"), 0);
  std::string token = settings_get(&DaemonSettings::token);
  EXPECT_EQ(jstr(peer_.state().get(), {"account_tokens", token.c_str()}), "bob");
  ASSERT_EQ(vantord_api(nullptr, "bind_token"), 0);
  EXPECT_EQ(settings_get(&DaemonSettings::bind_status), "true");
  EXPECT_EQ(jstr(peer_.last("bind").get(), {"auth_user"}), token);
  // The user id is compared after this devinfo, against the id that cloudsim gave to bob's
  // account.
  ASSERT_EQ(vantord_api(nullptr, "devinfo"), 0);
  EXPECT_EQ(settings_get(&DaemonSettings::user_id), jstr(peer_.state().get(), {"accounts", "bob", "user_id"}));

  ASSERT_EQ(vantord_api(nullptr, "key_unbind"), 0);
  EXPECT_EQ(settings_get(&DaemonSettings::bind_status), "false");
  EXPECT_EQ(jstr(peer_.last("unbind").get(), {"method"}), "DELETE");
}

// Two ways to lose an activation. In the first the keys really differ ("stale" here, "K1" in the
// cloud), so cloudsim refuses by itself with 2201. In the second the keys agree and a fault with
// "times":1 refuses the first devinfo alone with 1004, so that the repeated one can succeed.
TEST_F(CloudLifecycleTest, DeviceInfoRefusedWith1004Or2201ActivatesAgain) {
  const struct {
    const char* name;
    const char* stored_key;  // the key the daemon holds
    const char* faults;
    int first_code;
  } cases[] = {
      {"stale key", "stale", "", 2201},
      {"cloud lost the activation", "K1", R"({"faults":[{"route":"devinfo","code":1004,"times":1}]})", 1004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a root and a peer of its own, because the recorded requests and the renewed
    // key would otherwise carry over and spoil the exact list of routes.
    TempRoot root;
    ASSERT_TRUE(prepare_cloud_client(root.path()));
    CloudPeer peer(root.at("/peer"));
    ASSERT_TRUE(peer.start({}, activated_state("K1")));
    peer.set_faults(c.faults);
    settings_set(&DaemonSettings::device_id, kDeviceId);
    settings_set(&DaemonSettings::device_key, c.stored_key);
    settings_set(&DaemonSettings::active_state, "true");
    // With an uptime stored no "metrics" request follows, so the expected list ends with
    // device_update.
    settings_set(&DaemonSettings::uptime, "1.00");  // boot already reported

    ASSERT_EQ(active_device(), 0);
    std::vector<std::string> seen;
    std::vector<std::string> codes;
    for (const auto& r : peer.requests()) {
      seen.push_back(jstr(r.get(), {"route"}));
      codes.push_back(jstr(r.get(), {"code"}));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"devinfo", "activate", "devinfo", "device_update"}));
    EXPECT_EQ(codes[0], std::to_string(c.first_code));
    EXPECT_EQ(codes[2], "0");  // the second devinfo decides
    std::string key = settings_get(&DaemonSettings::device_key);
    // The second activation must replace the key on both sides: the daemon's differs from the one
    // it started with and equals the one in cloudsim's state.
    EXPECT_NE(key, c.stored_key);
    EXPECT_EQ(jstr(peer.state().get(), {"devices", kDeviceId, "device_key"}), key);
    // Has to happen while this case's peer still exists; the next round talks to another peer and
    // must not find the old connection open.
    close_https(&api_connection);
  }
}

// The stored uptime doubles as the mark that this boot was reported. Code 2005 keeps it like a
// success, while code 500 or a reply that is not JSON leaves it empty, so that a later check
// reports again. In all four cases active_device() itself still returns 0.
TEST_F(CloudLifecycleTest, BootReportKeepsItsUptimeOnlyWhenAcceptedOrAlreadyKnown) {
  const struct {
    const char* faults;
    const char* uptime_after;
  } cases[] = {
      {"", "12345.67"},
      {R"({"faults":[{"route":"metrics","code":2005}]})", "12345.67"},
      {R"({"faults":[{"route":"metrics","code":500}]})", ""},
      {R"({"faults":[{"route":"metrics","transport":"notjson"}]})", ""},
  };
  start_activated();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    peer_.set_faults(c.faults);
    // Emptied in each round, or the report of the first case would suppress those of the others.
    settings_set(&DaemonSettings::uptime, "");
    ASSERT_EQ(active_device(), 0);
    EXPECT_EQ(settings_get(&DaemonSettings::uptime), c.uptime_after);
  }
  // Once reported, the boot is not reported again.
  int metrics = peer_.count("metrics");
  peer_.set_faults("");
  ASSERT_EQ(active_device(), 0);
  ASSERT_EQ(active_device(), 0);
  EXPECT_EQ(peer_.count("metrics"), metrics + 1);
}

TEST_F(CloudLifecycleTest, ReportsReachTheCloudWithTheirTextsIntact) {
  start_activated();
  root_.write("/var/log/versions/a", "a:1\n");
  root_.write("/var/log/versions/b", "  b:2 x\n");
  // Unescaped, this value would end at "&" and add a parameter "mode" of its own. That is why the
  // test below expects the whole text in cloud_server and nothing in mode.
  settings_set(&DaemonSettings::cloudserver, "off&mode=on");
  settings_set(&DaemonSettings::product_type, "KX 520");

  ASSERT_EQ(vantord_api(nullptr, "report_versions"), 0);
  JsonPtr v = peer_.last("device_update");
  std::string raw = jstr(v.get(), {"query_raw"});
  // Both orders are accepted because a directory is listed in no fixed order. The blanks before
  // "b:2 x" and the newlines are dropped, while the inner blank becomes %20.
  EXPECT_TRUE(raw == "versions=a:1,b:2%20x" || raw == "versions=b:2%20x,a:1") << raw;

  ASSERT_EQ(vantord_api(nullptr, "report_cloudserver"), 0);
  JsonPtr cs = peer_.last("device_update");
  EXPECT_EQ(jstr(cs.get(), {"query", "cloud_server"}), "off&mode=on");
  EXPECT_EQ(jstr(cs.get(), {"query", "mode"}), "");
  EXPECT_EQ(jstr(cs.get(), {"query", "product_type"}), "KX 520");
  EXPECT_EQ(jstr(cs.get(), {"query", "platform"}), "KX520");

  // The caller's text is already a query, so its "&" and "=" must stay as separators; the blank
  // and the quotes in msg are escaped.
  ASSERT_EQ(vantord_api_with_param(nullptr, "app_report", "app=web&msg=a \"b\"&n=1"), 0);
  JsonPtr ar = peer_.last("device_update");
  EXPECT_EQ(jstr(ar.get(), {"query_raw"}), "app=web&msg=a%20%22b%22&n=1");
  EXPECT_EQ(jstr(ar.get(), {"query", "msg"}), "a \"b\"");
  EXPECT_EQ(jstr(ar.get(), {"method"}), "PUT");

  settings_set_owned(&DaemonSettings::pending_upgrade_report,
                     "app_name=nimbard&version=1.0.2&to_version=1.0.3&upgrade_result=0");
  ASSERT_EQ(vantord_api(nullptr, "report_upgrade"), 0);
  JsonPtr up = peer_.last("metrics");
  EXPECT_EQ(jstr(up.get(), {"body"}), "app_name=nimbard&version=1.0.2&to_version=1.0.3&upgrade_result=0");
  // 64 is the length of the body above: parameters of 16, 13, 16 and 16 characters and three "&".
  EXPECT_NE(jstr(up.get(), {"head"}).find("Content-Length: 64\r\n"), std::string::npos);
  EXPECT_EQ(jstr(up.get(), {"query", "metric_name"}), "agentUpgrade");
  EXPECT_EQ(settings_get_owned(&DaemonSettings::pending_upgrade_report), "");
  EXPECT_EQ(jstr(peer_.state().get(), {"devices", kDeviceId, "upgrades"}),
            R"([{"app_name":"nimbard","version":"1.0.2","to_version":"1.0.3","upgrade_result":"0"}])");

  // A failed upgrade report is released all the same.
  peer_.set_faults(R"({"faults":[{"route":"metrics","transport":"reset"}]})");
  // The reset has to strike a new connection. A request that fails on a kept-open one may be sent
  // again, and this test wants a single exchange that fails with 22.
  close_https(&api_connection);
  settings_set_owned(&DaemonSettings::pending_upgrade_report, "app_name=x&version=1&to_version=2&upgrade_result=1");
  EXPECT_EQ(vantord_api(nullptr, "report_upgrade"), 22);
  EXPECT_EQ(settings_get_owned(&DaemonSettings::pending_upgrade_report), "");
}

// Paths are bounded only by the request they stand in: the web server's longest report, grown
// to about 400 characters by its escapes, and a version list of some 500 characters are sent whole.
TEST_F(CloudLifecycleTest, LongReportsAreSentWholeWhileTheRequestFits) {
  start_activated();
  std::string msg;
  while (msg.size() < kParamTextMax) msg += "a \"b\" ";
  const std::string report = ("method=gw.boa.report&msg=" + msg).substr(0, kParamTextMax);
  msg = report.substr(report.find("msg=") + 4);
  std::string escaped;
  // The expected text is built without the daemon's encoder. A blank or quote grows from one
  // character to three, so one unit of msg, six characters with two blanks and two quotes, becomes
  // 14.
  for (char ch : report) escaped += ch == ' ' ? "%20" : ch == '"' ? "%22" : std::string(1, ch);
  ASSERT_GT(escaped.size(), 400u);
  ASSERT_EQ(vantord_api_with_param(nullptr, "app_report", report.c_str()), 0);
  JsonPtr ar = peer_.last("device_update");
  EXPECT_EQ(jstr(ar.get(), {"query_raw"}), escaped);
  EXPECT_EQ(jstr(ar.get(), {"query", "msg"}), msg);

  std::set<std::string> entries;
  // Entries 0 to 9 have 17 characters and 10 to 23 have 18, which with 23 commas makes a list of
  // 445, above the 400 asked for below.
  for (int i = 0; i < 24; ++i) {
    std::string entry = "plugin-" + std::to_string(i) + ":1.2." + std::to_string(1000 + i);
    root_.write("/var/log/versions/p" + std::to_string(i), entry + "\n");
    entries.insert(entry);
  }
  ASSERT_EQ(vantord_api(nullptr, "report_versions"), 0);
  std::string sent = jstr(peer_.last("device_update").get(), {"query", "versions"});
  EXPECT_GT(sent.size(), 400u);
  std::set<std::string> got;
  // Splits at the commas. After the last entry find gives npos, which min turns into the length,
  // so at becomes length + 1 and the loop ends. An empty entry would be put in the set and fail
  // the comparison. Sets are used because the files are listed in no fixed order.
  for (size_t at = 0; at <= sent.size();) {
    size_t comma = std::min(sent.find(',', at), sent.size());
    got.insert(sent.substr(at, comma - at));
    at = comma + 1;
  }
  EXPECT_EQ(got, entries);
}

TEST_F(CloudLifecycleTest, AuthorisationCodesAreCreatedReadAndDeleted) {
  start_activated();
  ASSERT_EQ(vantord_api(nullptr, "create_authcode"), 0);
  std::string code = settings_get(&DaemonSettings::device_authcode);
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(jstr(peer_.state().get(), {"devices", kDeviceId, "authcode"}), code);
  // Emptied so that the code compared below must have come from the get_authcode reply.
  settings_set(&DaemonSettings::device_authcode, "");
  ASSERT_EQ(vantord_api(nullptr, "get_authcode"), 0);
  EXPECT_EQ(settings_get(&DaemonSettings::device_authcode), code);
  EXPECT_EQ(jstr(peer_.last("authcode_get").get(), {"query", "device_id"}), kDeviceId);
  ASSERT_EQ(vantord_api(nullptr, "delete_authcode"), 0);
  EXPECT_EQ(jstr(peer_.last("authcode_delete").get(), {"path"}), "/v1/devices/authcodes/" + code);
  EXPECT_EQ(settings_get(&DaemonSettings::device_authcode), "");
  // The deletion cleared the setting, so the code is put back by hand; this makes the second
  // deletion ask the cloud about a code it no longer has.
  settings_set(&DaemonSettings::device_authcode, code);
  EXPECT_EQ(vantord_api(nullptr, "delete_authcode"), 1005);  // already deleted
}

// The table of the next test keeps bare pointers into these two strings, so they have to outlive
// it.
const std::string kOverlongReport = "a=" + std::string(1000, 'b');
// The raw text has just 342 characters and would fit. It fails because each blank becomes three
// characters, which shows that the length is judged after escaping.
const std::string kBlankReport = "a=" + std::string(340, ' ');  // 1020 characters once escaped

TEST_F(CloudLifecycleTest, LocalConditionsSendNothing) {
  start_activated();
  const struct {
    const char* name;
    // A plain function pointer is enough since the lambdas capture nothing; they get the case's
    // root as an argument to change files below it.
    void (*setup)(const TempRoot&);
    const char* event;
    const char* param;
    int rc;
  } cases[] = {
      {"no api server", [](const TempRoot&) { settings_set(&DaemonSettings::api_server, ""); }, "devinfo", nullptr, 16},
      {"service disabled", [](const TempRoot&) { settings_set(&DaemonSettings::cloudserver, "disable"); }, "devinfo",
       nullptr, 16},
      {"failed activation gates", [](const TempRoot&) { g_activation_status.store(1004); }, "devinfo", nullptr, 1004},
      {"unknown event", [](const TempRoot&) {}, "reboot", nullptr, 91},
      {"app_report without text", [](const TempRoot&) {}, "app_report", nullptr, 91},
      {"no uptime", [](const TempRoot& r) { unlink(r.at("/proc/uptime").c_str()); }, "report_uptime", nullptr, 91},
      {"no MAC address", [](const TempRoot& r) { r.write("/dev/rkflash0p4", std::string(2048, '\0')); }, "active",
       nullptr, 23},
      {"no MAC address for an id", [](const TempRoot& r) { r.write("/dev/rkflash0p4", std::string(2048, '\0')); },
       "get_deviceID", nullptr, 23},
      {"no versions", [](const TempRoot&) {}, "report_versions", nullptr, 21},
      // Paths have no bound of their own; only a request longer than its 1023 characters fails.
      {"versions too long for the request",
       [](const TempRoot& r) { r.write("/var/log/versions/big", std::string(1100, 'v') + "\n"); }, "report_versions",
       nullptr, 21},
      {"report too long for the request", [](const TempRoot&) {}, "app_report", kOverlongReport.c_str(), 21},
      {"blanks of a report grow past the request", [](const TempRoot&) {}, "app_report", kBlankReport.c_str(), 21},
      {"nothing to report", [](const TempRoot&) {}, "report_upgrade", nullptr, 0},
      {"no accounts server", [](const TempRoot&) { settings_set(&DaemonSettings::accounts_server, ""); }, "cloudLogin",
       nullptr, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case undoes what the previous setup removed or overwrote. setup runs
    // last, because it takes away something that the lines before it put in place.
    TempRoot root;
    ASSERT_TRUE(prepare_cloud_client(root.path()));
    settings_set(&DaemonSettings::device_id, kDeviceId);
    settings_set(&DaemonSettings::device_key, "K1");
    c.setup(root);
    EXPECT_EQ(vantord_api_with_param(nullptr, c.event, c.param), c.rc);
  }
  // The peer has been running all along, so an empty record shows that the results above were
  // decided without a request.
  EXPECT_TRUE(peer_.requests().empty());
  // The gate does not hold the activation check itself.
  ASSERT_TRUE(prepare_cloud_client(root_.path()));
  settings_set(&DaemonSettings::device_id, kDeviceId);
  settings_set(&DaemonSettings::device_key, "K1");
  settings_set(&DaemonSettings::active_state, "true");
  // The same stored 1004 made devinfo return at once in the table. active_device() must run all
  // the same, or a failed activation could not be recovered; its success sets the status back to
  // 0.
  g_activation_status.store(1004);
  settings_set(&DaemonSettings::uptime, "1.00");
  EXPECT_EQ(active_device(), 0);
  EXPECT_EQ(g_activation_status.load(), 0);
}

// "devinfo_extra" runs the devinfo event, yet the log shows the name as it was given. app_report
// without a parameter is known but has no text to send, hence 91.
TEST_F(CloudLifecycleTest, EventNamesMatchByTheirBeginning) {
  start_activated();
  EXPECT_EQ(vantord_api(nullptr, "devinfo_extra"), 0);
  EXPECT_EQ(peer_.count("devinfo"), 1);
  EXPECT_NE(read_file(paths().debug_log).find("perform <devinfo_extra> event."), std::string::npos);
  EXPECT_EQ(vantord_api(nullptr, "app_report"), 91);
  EXPECT_NE(read_file(paths().err_log).find("perform <app_report> event failed!!!"), std::string::npos);
}

TEST_F(CloudLifecycleTest, UnusableRepliesGiveNinetyTwoAndChangeNothing) {
  // Where a reply has one bad field, the other is good: the overlong key comes with active_state
  // "true", the overlong state with key "new". Storing the good half alone would show up in the
  // checks below, so a reply is taken whole or not at all.
  const struct {
    const char* name;
    const char* fault;
  } cases[] = {
      {"not JSON", R"({"route":"activate","transport":"notjson"})"},
      {"no code", R"({"route":"activate","body":"{\"message\":\"x\"}"})"},
      {"reply of 4096 bytes and more", R"({"route":"activate","long":5000})"},
      {"no HTTP at all", R"({"route":"activate","transport":"garbage"})"},
      {"body cut short", R"({"route":"activate","transport":"partial"})"},
      {"device key longer than its field",
       R"({"route":"activate","body":"{\"code\":0,\"active_state\":\"true\",\"device_key\":\"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\"}"})"},
      {"active state longer than its field",
       R"({"route":"activate","body":"{\"code\":0,\"device_key\":\"new\",\"active_state\":\"trueeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\"}"})"},
      // The settings file would read the next line as the continuation of such a value.
      {"device key ending in +",
       R"({"route":"activate","body":"{\"code\":0,\"active_state\":\"true\",\"device_key\":\"new+\"}"})"},
      {"active state ending in + and spaces",
       R"({"route":"activate","body":"{\"code\":0,\"device_key\":\"new\",\"active_state\":\"true+  \"}"})"},
  };
  start_activated();
  // Set to "false" because the faulty replies say "true"; with the "true" of start_activated a
  // wrongly stored state would go unnoticed.
  settings_set(&DaemonSettings::active_state, "false");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.set_faults(std::string(R"({"faults":[)") + c.fault + "]}");
    EXPECT_EQ(vantord_api(nullptr, "active"), 92);
    EXPECT_EQ(settings_get(&DaemonSettings::device_key), "K1");
    EXPECT_EQ(settings_get(&DaemonSettings::active_state), "false");
    // "K1" was put in memory alone, so the file holds no key yet, and one found here would come
    // from the refused reply.
    EXPECT_EQ(ini("device_key"), "");
  }
}

TEST_F(CloudLifecycleTest, DeviceIdLongerThanItsFieldIsRefused) {
  ASSERT_TRUE(peer_.start());
  // The body is JSON inside a JSON string, so its quotes keep their backslashes in the raw
  // literals. The 64 characters of the id compare with 36 in kDeviceId.
  peer_.set_faults(std::string(R"({"faults":[{"route":"activate","body":"{\"code\":0,\"device_id\":\")") +
                   std::string(64, 'd') + R"(\"}"}]})");
  EXPECT_EQ(active_device(), 92);
  EXPECT_EQ(settings_get(&DaemonSettings::device_id), kPlaceholderDeviceId);
  EXPECT_NE(read_file(paths().err_log).find("get device_id error 92"), std::string::npos);
}

TEST_F(CloudLifecycleTest, RedirectedOrResetExchangesFailWithTwentyTwo) {
  start_activated();
  peer_.set_faults(R"({"faults":[{"route":"devinfo","redirect":"/v1/devices/elsewhere"}]})");
  EXPECT_EQ(vantord_api(nullptr, "devinfo"), 22);
  peer_.set_faults(R"({"faults":[{"route":"devinfo","transport":"reset"}]})");
  EXPECT_EQ(vantord_api(nullptr, "devinfo"), 22);
  EXPECT_EQ(peer_.count("devinfo"), 2);  // each on a fresh connection, so not repeated
}

TEST_F(CloudLifecycleTest, IdleConnectionClosedByTheCloudIsReopened) {
  start_activated({"--idle-close-ms", "50"});
  ASSERT_EQ(vantord_api(nullptr, "devinfo"), 0);
  int fd = api_connection.socket;
  ASSERT_GE(fd, 0);
  // Waits up to 5 s (500 times 10 ms) for CLOSE_WAIT: the cloud's end of the connection is closed
  // and the daemon's is still open. Without the wait the second devinfo could go out before the
  // close and find nothing to reopen.
  for (int i = 0; i < 500 && tcp_state(fd) != TCP_CLOSE_WAIT; ++i) usleep(10000);
  // The loop also ends when its time is up, so the state is checked once more.
  ASSERT_EQ(tcp_state(fd), TCP_CLOSE_WAIT);
  ASSERT_EQ(vantord_api(nullptr, "devinfo"), 0);
  EXPECT_NE(read_file(paths().debug_log).find("reconnect https...."), std::string::npos);
  auto reqs = peer_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(jstr(reqs[1].get(), {"conn"}), "2");
}

// A reply that leaves the kept-open connection anywhere but at the end of a reply closes it, so
// that what is left of it cannot be read as the next request's reply: each next exchange gets
// its own reply, on a new connection, which the following exchange uses again.
TEST_F(CloudLifecycleTest, ReplyEndingAtNoReplyBoundaryClosesTheConnection) {
  // A complete reply in itself: its body has exactly the 40 bytes stated. Taken for the next
  // request's reply, it would be accepted and set bind_status to "from-the-rest", which the check
  // for "false" catches. The backslashes are for the JSON of the fault, which turns them into line
  // ends and quotes.
  const std::string stale =
      R"(HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"code\":0,\"bind_status\":\"from-the-rest\"})";
  const struct {
    const char* name;
    std::string fault;
    int first_rc;
  } cases[] = {
      // The cloud's budget of 10 s runs out before the rest comes.
      {"body cut short, its rest comes later", R"("long":600,"split":300,"pause_ms":11000)", 92},
      {"long reply drained over its budget", R"("long":6000,"split":5000,"pause_ms":11000)", 92},
      {"body longer than its stated length", R"("extra":")" + stale + "\"", 0},
      {"body longer than its stated length, the rest late", R"("extra_ms":200,"extra":")" + stale + "\"", 0},
      {"no stated length, the body in two parts", R"("no_length":true,"split":100,"pause_ms":300)", 92},
      {"head longer than the buffer", R"("header":"X-Pad: )" + std::string(5000, 'p') + "\"", 92},
  };
  start_activated();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on a new connection, and its fault has "times":1, so the two requests that
    // follow get normal replies.
    close_https(&api_connection);
    peer_.set_faults(R"({"faults":[{"route":"devinfo","times":1,)" + c.fault + "}]}");
    // "before" is a marker: where "false" is found later, the reply just read must have set it.
    settings_set(&DaemonSettings::bind_status, "before");
    EXPECT_EQ(vantord_api(nullptr, "devinfo"), c.first_rc);
    // Read now, because the next devinfo changes what last() gives.
    const std::string first_conn = jstr(peer_.last("devinfo").get(), {"conn"});
    usleep(500 * 1000);  // whatever is still to come of that reply has come
    for (int i = 0; i < 2; ++i) {
      settings_set(&DaemonSettings::bind_status, "before");
      EXPECT_EQ(vantord_api(nullptr, "devinfo"), 0) << i;
      EXPECT_EQ(settings_get(&DaemonSettings::bind_status), "false") << i;
    }
    auto reqs = peer_.requests();
    // Guards the index size() - 2 below. An ASSERT would end the whole test here, while this
    // records the failure and goes on with the other cases.
    if (reqs.size() < 3) {
      ADD_FAILURE() << "the cloud has answered " << reqs.size() << " requests";
      continue;
    }
    // The peer's record grows over all cases, so the two good exchanges of this case are taken
    // from its end. Their connection must differ from the faulty one and be the same for both.
    const std::string second_conn = jstr(reqs[reqs.size() - 2].get(), {"conn"});
    EXPECT_NE(second_conn, first_conn);
    EXPECT_EQ(jstr(reqs.back().get(), {"conn"}), second_conn);
  }
}

TEST_F(CloudLifecycleTest, BadSignatureIsRefusedByTheCloud) {
  ASSERT_TRUE(peer_.start());
  // One field of a copy is changed and the whole set put back, so the request is complete in all
  // else and is refused for its signature alone.
  DaemonKeys keys = daemon_keys();
  keys.device_sign_key = std::string(64, 'A');
  keys_set(keys);
  EXPECT_EQ(active_device(), 1001);
  EXPECT_EQ(settings_get(&DaemonSettings::device_id), kPlaceholderDeviceId);
  EXPECT_EQ(jstr(peer_.last("activate").get(), {"check"}), "sign");
  EXPECT_NE(read_file(paths().err_log).find("get device_id error 1001"), std::string::npos);
}

TEST_F(CloudLifecycleTest, UnreachableCloudGivesTheConnectResult) {
  ASSERT_TRUE(peer_.start());
  settings_set(&DaemonSettings::api_server, "nowhere.cloud.test");
  // 12 means that the name was not resolved. 13, below, means that the address was known but no
  // connection was made, as nothing listens on port 1 in this namespace.
  EXPECT_EQ(active_device(), 12);
  settings_set(&DaemonSettings::api_server, "127.0.0.1:1");
  close_https(&api_connection);
  // Closing leaves the address fields to themselves, so the address is zeroed by hand and the new
  // api_server is not reached through an older one.
  api_connection.server_addr.sin_addr.s_addr = 0;
  EXPECT_EQ(active_device(), 13);
  EXPECT_TRUE(peer_.requests().empty());
}

}  // namespace
