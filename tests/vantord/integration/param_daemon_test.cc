// SPDX-License-Identifier: MIT
// The Parameter Service of the real daemon in a temporary root, against cloudsim and the
// stand-in agents, driven through vantorctl's client code: datagram framing, the agents' bare
// texts, every query id, the settings names and actions, the pending report and its resend, the
// message log without secrets, and the run-mode changes that restart the daemon.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agents/fake_agents.h"
#include "cloudsim_peer.h"
#include "make_package.h"
#include "package_server.h"
#include "param_client.h"
#include "vantord/core/config/config.h"
#include "vantord/core/paths.h"
#include "vantord/device/agent_message.h"
#include "vantord/device/appsmgr/process_table.h"
#include "vantord/integration/daemon_harness.h"

namespace {

// Drives a running daemon through its datagram interface and checks replies, stored settings,
// hosts file, logs and the requests that reach cloudsim. A test may first set faults_ or build its
// own cloud state, then calls start(), which prepares the root, launches the daemon and returns
// once a query is answered. After that call() and its short forms send request texts, ini() reads
// the settings file, and routes() and count_route() read cloudsim's request list. The daemon also
// works on its own schedule, so tests filter routes or compare counts taken before and after a
// request. TearDown ends what the tests leave running.
constexpr const char* kDeviceId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
using std::string;

// cloudsim's state: the device activated with key K1, not bound; one account.
string cloud_state(const string& offers = "{}") {
  // The MAC is entered twice, in the device record and in the map that leads from MAC to device
  // id, and both must agree. `offers` has to be a JSON object. The text must end with the
  // outermost closing brace, because the hosted PBX test inserts another member just before the
  // last character.
  return string(R"({"devices":{")") + kDeviceId + R"(":{"mac":")" + kTestMacText +
         R"(","device_key":"K1","active_state":"true","bind_status":"false","user_id":""}},"macs":{")" + kTestMacText +
         R"(":")" + kDeviceId + R"("},"accounts":{"alice":{"password":"pw-alice"}},"offers":)" + offers + "}";
}

// Runs vantorctl with `args`; its exit status, with its standard output in `out`.
int vantorctl(const std::vector<string>& args, string* out) {
  // Only standard output is captured; the child's error output goes to that of the test. The
  // result is -1 when no pipe could be made or a signal ended the child, and 127 when the program
  // could not be executed.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv = {const_cast<char*>(VT_VANTORCTL)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VT_VANTORCTL, argv.data());
    _exit(127);
  }
  // The parent must drop its write end: while any copy is open, read() never reports the end of
  // the output and the loop below would hang.
  close(fds[1]);
  out->clear();
  char buf[4096];
  // Read to the end before waiting for the child. In the other order a child whose output fills
  // the pipe would block in write() while the parent blocks in waitpid().
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ParamDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    VT_REQUIRE_FAKE_AGENTS();
  }
  void TearDown() override {
    // The directory exists only once start() has got as far as making it, and iterating over a
    // missing one would throw. A report fails the test even when its own expectations held.
    if (file_exists(d.at("/san"))) {
      for (const auto& e : std::filesystem::directory_iterator(d.at("/san")))
        ADD_FAILURE() << "sanitizer report of the daemon:\n" << read_file(e.path().string());
    }
    // The replacement daemon is not the process that DaemonRoot started, so it is killed by its
    // own pid. The paths are set again because TearDown also runs for a test that was skipped or
    // failed before start() could set them.
    kill_restarted();
    paths_init(d.root().path().c_str());
    kill_program("nimbard");
    kill_program("keldrin");
  }

  // Starts cloudsim and the daemon in run mode `mode` with `ini` added to section Config.
  void start(const string& mode, const string& ini = "", const string& state = cloud_state(),
             const string& nimbard_config = "") {
    paths_init(d.root().path().c_str());
    ASSERT_TRUE(peer_.start({}, state));
    if (!faults_.empty()) peer_.set_faults(faults_);
    install_fake_agent(d.root(), "nimbard", nimbard_config);
    install_fake_agent(d.root(), "keldrin");
    d.root().write("/dev/rkflash0p4", test_flash_image(kDeviceId));
    d.root().write("/var/config/cloud/vantord_keys.ini", read_file(demo_key_file()), 0600);
    d.root().write("/etc/hosts", "127.0.0.1 localhost\n");
    d.root().write("/proc/uptime", "12345.67 54321.00\n");
    d.root().write("/var/log/version", "HW_REVISION=abcdV2 KX520\nSW_REVISION=abcd3.4.1\n");
    d.write_settings("[Config]\ncloudserver=" + mode + "\napi_server=" + CloudPeer::kApiHost +
                     "\naccounts_server=" + CloudPeer::kAccountsHost + "\nbrisvane_server=" + CloudPeer::kPbxHost +
                     "\ndns1=127.0.0.1\ndevice_key=K1\nactive_state=true\nconn_timeout=5\nloglevel=8\n" + ini);
    // Sanitizer builds of the daemon write their reports here; TearDown fails on any.
    make_dirs(d.at("/san"));
    const string san = d.at("/san/report");
    d.start({string("SSL_CERT_FILE=") + std::getenv("SSL_CERT_FILE"), "TSAN_OPTIONS=log_path=" + san,
             "ASAN_OPTIONS=log_path=" + san, "UBSAN_OPTIONS=log_path=" + san + ":print_stacktrace=1"});
    ASSERT_TRUE(
        wait_until([&] { return quick("method=gw.config.get&id=80037").size() == 1; }, std::chrono::seconds(30)))
        << d.debug_log();
  }

  // The status and error text of param_call() are dropped, so callers have to judge by the number
  // of replies. The default time limit is long because some requests wait for the cloud or for the
  // upgrade thread.
  std::vector<ParamReply> call(const string& text, size_t expect = 1, int timeout_ms = 30000) {
    ParamCallOptions opt;
    opt.expect = expect;
    opt.timeout_ms = timeout_ms;
    opt.gap_ms = 1000;
    std::vector<ParamReply> replies;
    string err;
    param_call(text, opt, &replies, &err);
    return replies;
  }
  // For polling: half a second for each try, so that an attempt made before the daemon listens
  // does not use up the caller's whole waiting time.
  std::vector<ParamReply> quick(const string& text) { return call(text, 1, 500); }
  // The one reply text of a request ("" when none or several came).
  string one(const string& text) {
    // Any count other than one gives a text such as "(0 replies)" or "(2 replies)", which matches
    // no expected reply and shows the count in the failure message.
    auto r = call(text);
    return r.size() == 1 ? r[0].text : "(" + std::to_string(r.size()) + " replies)";
  }
  // Replies within a second of a request that expects none.
  size_t replies_to(const string& text) { return call(text, 0, 1000).size(); }

  // Reads the settings file itself instead of asking the daemon, so it proves what was stored. The
  // buffer has 256 bytes, so it is not meant for longer values.
  string ini(const char* key, const char* section = "Config") const {
    char v[256] = "";
    config_get(d.at("/var/config/cloud/vantord.ini").c_str(), section, key, v, sizeof v);
    return v;
  }
  std::vector<string> routes() const {
    std::vector<string> out;
    for (const auto& r : peer_.requests()) out.push_back(jstr(r.get(), {"route"}));
    return out;
  }
  int count_route(const string& route) const {
    int n = 0;
    for (const auto& r : routes()) n += r == route;
    return n;
  }
  // A daemon that the daemon under test started as its replacement.
  pid_t pid_file_pid() const {
    // The pid file holds decimal digits followed by a zero byte, at which atoi() stops. An empty
    // text gives 0, which is why callers also test for a value above 0.
    string t = read_file(d.at("/var/run/vantord.pid"));
    return static_cast<pid_t>(std::atoi(t.c_str()));
  }
  void kill_restarted() {
    // restarted_ is -1 unless a restart test has set it, and kill() with -1 would signal every
    // process within reach.
    if (restarted_ > 0) kill(restarted_, SIGKILL);
  }

  // The order matters: peer_ takes its directory from d, and it is destroyed before d removes the
  // root.
  DaemonRoot d;
  CloudPeer peer_{d.root().path() + "/peer"};
  pid_t restarted_ = -1;
  string faults_;  // cloudsim's fault rules from the start
};

// --- Framing -------------------------------------------------------------------------------

TEST_F(ParamDaemon, ReplyHeaderCarriesCookieAndMarker) {
  // The rows show when marker and echo value come back: with marker 0x8888 and flag 0 the reply
  // repeats 4242, while flag 1 or marker 0x8887 leaves both fields zero. The cookie comes back in
  // each row.
  start("off");
  struct Case {
    uint32_t marker;
    uint8_t flag;
    uint32_t echo;
    uint32_t want_marker, want_echo;
  } cases[] = {
      {0x8888, 0, 4242, 0x8888, 4242},
      {0x8888, 1, 4242, 0, 0},
      {0x8887, 0, 4242, 0, 0},
      {0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ParamCallOptions opt;
    opt.expect = 1;
    // Neighbouring rows get different cookies, for example 0x5a5a1092 and then 0x5a5a1093, so a
    // late reply to the row before would not pass for the current one.
    opt.header.cookie = 0x5a5a0000u + c.echo + c.flag;
    opt.header.remote_ip = 0x0a000001;
    opt.header.num_variable = 2;
    opt.header.marker = c.marker;
    opt.header.marker_flag = c.flag;
    opt.header.echo_value = c.echo;
    // Non-zero filler in the request gives the zero checks below a meaning: a daemon that sent the
    // request header back unchanged would be noticed.
    std::memset(opt.header.unused0, 0xee, sizeof opt.header.unused0);
    std::vector<ParamReply> r;
    ASSERT_EQ(param_call("method=gw.config.get&id=80000", opt, &r, nullptr), 0);
    ASSERT_EQ(r.size(), 1u);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&r[0].header);
    EXPECT_EQ(r[0].header.cookie, opt.header.cookie);
    EXPECT_EQ(r[0].header.marker, c.want_marker) << c.marker << "/" << int(c.flag);
    EXPECT_EQ(r[0].header.echo_value, c.want_echo);
    for (size_t i : {0, 7, 12, 16, 28, 31}) EXPECT_EQ(raw[i], 0) << "byte " << i;
  }
}

TEST_F(ParamDaemon, RequestsWithoutAnswerGetNoReply) {
  // No reply is the expected result here, so each text is watched for a second. In the third text
  // the search for "id=" already hits inside "device_id=" and yields 5, which is no known id.
  start("off");
  for (const char* text : {"method=gw.config.get",                       // no id
                           "method=gw.config.get&id=80001",              // id not in the table
                           "method=gw.config.get&device_id=5&id=80000",  // "id" is 5: first occurrence
                           "id=80000",                                   // no method
                           "method=gw.config.gets&id=80000",             // methods compare exactly
                           "method=gw.other&id=80000"})
    EXPECT_EQ(replies_to(text), 0u) << text;
  // The same two fields in the other order are answered, which shows that the first occurrence
  // decided above and not the presence of the extra field.
  EXPECT_EQ(one("method=gw.config.get&id=80000&device_id=5"),
            R"({"result":"ok","code":0,"id80000":"off","id80001":"fail","id80014":"","id80020":true})");
}

TEST_F(ParamDaemon, TextEndsAtZeroByteOrAfterByte255) {
  start("off");
  // A long datagram is read to its 256th byte: the text is its bytes 32 to 255.
  const string text = "method=gw.config.get&id=80037&pad=" + string(300, 'x');
  // The request has 34 + 300 = 334 characters. After the 32 header bytes there is room for 224, so
  // the id and 190 of the x characters arrive and the query is still answered.
  ASSERT_EQ(call(text).size(), 1u);
  const string msg = read_file(d.at("/var/log/plugin_msg.log"));
  EXPECT_NE(msg.find("response - " + text.substr(0, kParamTextMax) + "\n"), string::npos) << msg;
  // The text ends at its first zero byte.
  ASSERT_EQ(one("method=gw.config.set&id80038=d.test|1.2.3.4" + string(1, '\0') + "&id80037=x|1.1.1.1"),
            R"({"result":"ok","code":0})");
  // Only the name before the zero byte may act. The one behind it must neither cause a second
  // reply nor be stored.
  EXPECT_EQ(ini("user_apiserver"), "d.test|1.2.3.4");
  EXPECT_EQ(ini("user_sipserver"), "");
}

// --- Bare texts ----------------------------------------------------------------------------

TEST_F(ParamDaemon, BareTextsActWithoutReply) {
  start("off");
  ParamClient c;
  ASSERT_EQ(c.send_raw("keepnimbard"), 0);
  ASSERT_EQ(c.send_raw("keepkeldrin"), 0);
  EXPECT_TRUE(d.wait_log("got keepnimbard"));
  EXPECT_TRUE(d.wait_log("got keepkeldrin"));
  // The file has to exist before the text that announces it. The daemon merges its keys into the
  // settings and then removes it, so its disappearance marks the end of the merge. Values land as
  // written: the 100 stays 100 in the file, though start-up raises a checkcycle below 600.
  d.root().write("/var/tmp/cloud_upgrade.ini", "[Config]\nconn_timeout=7\n[Update]\ncheckcycle=100\n", 0600);
  ASSERT_EQ(c.send_raw("download cloud file success"), 0);
  EXPECT_TRUE(wait_until([&] { return !file_exists(d.at("/var/tmp/cloud_upgrade.ini")); }, std::chrono::seconds(10)));
  EXPECT_EQ(ini("checkcycle", "Update"), "100");
  EXPECT_EQ(ini("conn_timeout"), "7");
  // Nothing came back for the bare texts: the next request's reply is the only datagram.
  EXPECT_EQ(call("method=gw.config.get&id=80037", 0, 1500).size(), 1u);
}

// --- Queries ---------------------------------------------------------------------------------

TEST_F(ParamDaemon, QueriesAnswerTheirTexts) {
  // The stored API server value is api"x\y followed by its address. In the reply the quote and the
  // backslash must each have a backslash before them.
  start("off", "user_sipserver=sip.user.test|10.1.2.3\nuser_apiserver=api\"x\\y|10.9.9.9\n");
  struct Case {
    const char* id;
    string reply;
  } cases[] = {
      {"80000", R"({"result":"ok","code":0,"id80000":"off","id80001":"fail","id80014":"","id80020":true})"},
      {"80002", R"({"result":"ok","code":0,"id80002":"false","id80006":""})"},
      {"80037", R"({"result":"ok","code":0,"id80037":"sip.user.test|10.1.2.3"})"},
      // A stored value holding a quote and a backslash stays one escaped string.
      {"80038", R"({"result":"ok","code":0,"id80038":"api\"x\\y|10.9.9.9"})"},
      {"80031",
       R"({"result":"ok","code":0,"id80035":"off","id80031":"false","id80032":"false","id80033":"","id80034":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(one(string("method=gw.config.get&id=") + c.id), c.reply) << c.id;
  // The hosted PBX service is off here, so the 80031 query must be answered from local settings
  // without asking the cloud.
  EXPECT_EQ(count_route("pbx_status"), 0);

  // The authorisation code: none yet, then one created by the action.
  EXPECT_EQ(one("method=gw.app.action&authcode=create"), R"({"result":"ok","code":0})");
  // The code is made at run time, so the test asks only that one is present and unused instead of
  // comparing the whole reply.
  string auth = one("method=gw.config.get&id=80011");
  JsonPtr o(json_tokener_parse(auth.c_str()));
  ASSERT_TRUE(o) << auth;
  EXPECT_EQ(jstr(o.get(), {"result"}), "ok");
  EXPECT_FALSE(jstr(o.get(), {"id80011"}).empty());
  EXPECT_EQ(jstr(o.get(), {"id80012"}), "unused");

  // The plug-in status list is the array alone.
  JsonPtr list(json_tokener_parse(one("method=gw.config.get&id=80005").c_str()));
  ASSERT_TRUE(list);
  EXPECT_TRUE(json_object_is_type(list.get(), json_type_array));
}

TEST_F(ParamDaemon, MissingUserServerIsEmpty) {
  start("off");
  // A missing setting is no error for the caller: the reply says ok with an empty value, and only
  // the debug log tells that nothing was configured.
  EXPECT_EQ(one("method=gw.config.get&id=80037"), R"({"result":"ok","code":0,"id80037":""})");
  EXPECT_NE(d.debug_log().find("Get user_sipserver(id80037) failed or no parameter in config file"), string::npos);
}

TEST_F(ParamDaemon, PbxStateWithRefusedTokenClearsIt) {
  // The service is on with a token that cloudsim never issued. One status request goes out and is
  // refused; the daemon then forgets the token and answers with empty user and server fields,
  // although sip.config holds values for both.
  start("off", "brisvane_service=on\nbrisvane_token=stale-token\n");
  d.root().write("/var/config/cloud/sip.config", R"({"user":"u100","server":"sip.pbx.test","join_prefix":"9"})");
  EXPECT_EQ(one("method=gw.config.get&id=80031"),
            R"({"result":"ok","code":0,"id80035":"on","id80031":"false","id80032":"false","id80033":"","id80034":""})");
  EXPECT_EQ(count_route("pbx_status"), 1);
  EXPECT_EQ(ini("brisvane_token"), "");
}

TEST_F(ParamDaemon, CheckNowWaitsForTheUpgradePass) {
  start("off");
  // The reply waits until the upgrade thread has finished a pass. The missing timeout line proves
  // that the pass ended the wait and not the time limit.
  auto r = call("method=gw.config.get&id=80025&language=chinese", 1, 30000);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text.front(), '[');
  EXPECT_EQ(d.error_log().find("check plugin update timeout"), string::npos) << d.debug_log();
  // The pass that answered asked for the release notes in Chinese.
  JsonPtr last = peer_.last("upgrade_apps");
  ASSERT_TRUE(last);
  EXPECT_EQ(jstr(last.get(), {"query", "language"}), "zh");
}

TEST_F(ParamDaemon, CheckNowAnswersWithoutUpgradeThread) {
  // This mode has no upgrade thread to finish a pass, so the request runs into the daemon's own
  // time limit, logs it and still sends the list. The client's 30 seconds must stay longer than
  // that limit.
  start("disable");
  auto r = call("method=gw.config.get&id=80025", 1, 30000);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text.front(), '[');
  EXPECT_NE(d.error_log().find("check plugin update timeout"), string::npos);
}

TEST_F(ParamDaemon, PbxPageRepeatsAFailedActivation) {
  // Without a "times" member the rule stays in force, so the activation keeps failing and the
  // daemon has a reason to repeat it.
  faults_ = R"({"faults":[{"route":"devinfo","code":500}]})";
  start("off");
  // Start-up and the first run of the idle duties have tried; the next run is 30 s away.
  ASSERT_TRUE(wait_until([&] { return count_route("devinfo") >= 2; }, std::chrono::seconds(10)));
  // The count is taken after both automatic tries. With the next one 30 seconds away, an increase
  // of exactly one must come from the request below.
  const int before = count_route("devinfo");
  EXPECT_EQ(call("method=gw.config.get&id=80031&ask=device_vcode,get_kx_config,80035,80036").size(), 1u);
  EXPECT_EQ(count_route("devinfo"), before + 1);
  // Any other request leaves the activation alone.
  EXPECT_EQ(call("method=gw.config.get&id=80031&ask=device_vcode,get_kx_config,80035").size(), 1u);
  EXPECT_EQ(count_route("devinfo"), before + 1);
}

TEST_F(ParamDaemon, HostedPbxActivationConfigStatusAndExtensions) {
  string state = cloud_state();
  // Puts the pbx member before the closing brace of the whole state, so {...,"offers":{}} becomes
  // {...,"offers":{},"pbx":{...}}. It makes 123456 the one valid code.
  state.insert(state.size() - 1, R"(,"pbx":{"vcodes":{"123456":true}})");
  start("off", "brisvane_service=on\n", state);
  // An unknown code is refused with the cloud's number, here 32. The valid one then gives the
  // token that the requests further down depend on, so the order of these steps matters.
  EXPECT_EQ(one("method=gw.app.action&device_vcode=999999"), R"({"result":"error","code":32})");
  EXPECT_EQ(one("method=gw.app.action&device_vcode=123456"), R"({"result":"ok","code":0})");
  ASSERT_FALSE(ini("brisvane_token").empty());

  // The configuration reaches the page once with its password; the stored copy has none.
  JsonPtr cfg(json_tokener_parse(one("method=gw.app.action&brisvane_action=get_kx_config").c_str()));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(jstr(cfg.get(), {"result"}), "ok");
  const string user = jstr(cfg.get(), {"config", "user"});
  const string password = jstr(cfg.get(), {"config", "password"});
  ASSERT_FALSE(user.empty());
  ASSERT_FALSE(password.empty());
  // User and password are taken from the reply first, because cloudsim chooses them. The file and
  // the log are then searched for these very values: the user must be stored, the password must be
  // in neither.
  const string stored = read_file(d.at("/var/config/cloud/sip.config"));
  EXPECT_NE(stored.find(user), string::npos);
  EXPECT_EQ(stored.find("password"), string::npos) << stored;
  EXPECT_EQ(ini("brisvane_sipuser"), user);
  const string msg = read_file(d.at("/var/log/plugin_msg.log"));
  EXPECT_NE(msg.find(R"("password":"***")"), string::npos);
  EXPECT_EQ(msg.find(password), string::npos);

  JsonPtr st(json_tokener_parse(one("method=gw.config.get&id=80031").c_str()));
  ASSERT_TRUE(st);
  EXPECT_EQ(jstr(st.get(), {"id80035"}), "on");
  EXPECT_EQ(jstr(st.get(), {"id80031"}), "true");
  EXPECT_EQ(jstr(st.get(), {"id80033"}), user);
  EXPECT_EQ(jstr(st.get(), {"id80034"}), jstr(cfg.get(), {"config", "server"}));
  json_object* sip_status = nullptr;
  EXPECT_TRUE(json_object_object_get_ex(st.get(), "sip_status", &sip_status));
  // Whether the SIP account is registered is not fixed by the test, so id80032 is checked against
  // the same reply: "true" exactly when sip_status has an address.
  EXPECT_EQ(jstr(st.get(), {"id80032"}), jstr(sip_status, {"address"}).empty() ? "false" : "true");

  const string ext = one("method=gw.config.get&id=80036&next=0");
  JsonPtr e(json_tokener_parse(ext.c_str()));
  ASSERT_TRUE(e) << ext;
  // "extensions" is a string that itself holds JSON, so it is parsed a second time to find the
  // array. The `next` of the request must reach the cloud as `start`.
  EXPECT_EQ(ext.rfind(R"({"result":"ok","code":0,"extensions":")", 0), 0u) << ext;
  JsonPtr list(json_tokener_parse(jstr(e.get(), {"extensions"}).c_str()));
  EXPECT_TRUE(list && json_object_is_type(list.get(), json_type_array)) << ext;
  JsonPtr last = peer_.last("pbx_extensions");
  ASSERT_TRUE(last);
  EXPECT_EQ(jstr(last.get(), {"query", "start"}), "0");
}

// /tmp as the appliance has it (sticky, world-writable; the web directory too): links another
// user planted at the status file and the QR picture are not written through, and a QR reply cut
// short leaves the last picture whole.
TEST_F(ParamDaemon, PlantedLinksInTmpAreNotWrittenThrough) {
  string state = cloud_state();
  state.insert(state.size() - 1, R"(,"pbx":{"vcodes":{"123456":true}})");
  start("off", "brisvane_service=on\n", state);
  ASSERT_EQ(one("method=gw.app.action&device_vcode=123456"), R"({"result":"ok","code":0})");
  ASSERT_EQ(one("method=gw.app.action&brisvane_action=get_kx_config").rfind(R"({"result":"ok")", 0), 0u);
  for (const char* dir : {"/tmp", "/tmp/web"}) ASSERT_EQ(chmod(d.at(dir).c_str(), 01777), 0);
  const string secret = d.root().write("/var/config/cloud/secret", "root only\n", 0600);
  for (const char* link : {"/tmp/brisvanesip.status", "/tmp/web/bvkkxqr.png"}) {
    ASSERT_EQ(symlink(secret.c_str(), d.at(link).c_str()), 0);
    ASSERT_EQ(lchown(d.at(link).c_str(), 65534, 65534), 0);
  }
  JsonPtr st(json_tokener_parse(one("method=gw.config.get&id=80031").c_str()));
  ASSERT_TRUE(st);
  EXPECT_EQ(jstr(st.get(), {"result"}), "ok");
  EXPECT_EQ(count_route("pbx_status"), 1);
  EXPECT_NE(one("method=gw.app.action&brisvane_action=get_kx_qrcode").find(R"("result":"error")"), string::npos);
  EXPECT_EQ(count_route("pbx_qr"), 1);
  EXPECT_EQ(read_file(secret), "root only\n");
  for (const char* link : {"/tmp/brisvanesip.status", "/tmp/web/bvkkxqr.png"}) {
    struct stat ls {};
    EXPECT_TRUE(lstat(d.at(link).c_str(), &ls) == 0 && S_ISLNK(ls.st_mode)) << link;
  }

  ASSERT_EQ(unlink(d.at("/tmp/web/bvkkxqr.png").c_str()), 0);
  ASSERT_EQ(one("method=gw.app.action&brisvane_action=get_kx_qrcode").rfind(R"({"result":"ok")", 0), 0u);
  const string png = read_file(d.at("/tmp/web/bvkkxqr.png"));
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  peer_.set_faults(R"({"faults":[{"route":"pbx_qr","transport":"partial"}]})");
  EXPECT_NE(one("method=gw.app.action&brisvane_action=get_kx_qrcode").find(R"("result":"error")"), string::npos);
  EXPECT_EQ(count_route("pbx_qr"), 3);
  EXPECT_TRUE(read_file(d.at("/tmp/web/bvkkxqr.png")) == png);
}

// Cloud codes as the binding pages see them, with the events each request sent.
TEST_F(ParamDaemon, BindingAndAuthcodeCodes) {
  // The rows share one daemon and one cloud state and depend on their order: the bind comes before
  // the unbind, whose effect on active_token is checked after the loop.
  start("off");
  struct Case {
    const char* what;
    string faults;
    string text;
    string reply_start;
    std::vector<string> routes;  // cloudsim routes of this request, in order
  } cases[] = {
      {"devinfo 2201, then active and devinfo again",
       R"({"faults":[{"route":"devinfo","times":1,"code":2201}]})",
       "method=gw.config.get&id=80002",
       R"({"result":"ok","code":0,"id80002":"false","id80006":""})",
       {"devinfo", "activate", "devinfo"}},
      {"get_authcode failing after devinfo",
       R"({"faults":[{"route":"authcode_get","times":1,"code":4001}]})",
       "method=gw.config.get&id=80011",
       R"({"result":"error","code":4001,"id80002":"false","id80006":"","id80011":"","id80012":"unused","id80013":""})",
       {"devinfo", "authcode_get"}},
      {"bind by activation token without a password",
       "",
       "method=gw.config.set&id80007=AT-9&id80002=true",
       R"({"result":)",
       {"bind"}},
      {"unbind", "", "method=gw.config.set&id80002=false", R"({"result":"ok","code":0})", {"unbind"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_.set_faults(c.faults);
    // Only requests from this index on belong to the current row. In the first row devinfo fails
    // once with 2201, so the daemon activates and asks again, which gives devinfo, activate,
    // devinfo.
    const size_t before = peer_.requests().size();
    string r = one(c.text);
    EXPECT_EQ(r.rfind(c.reply_start, 0), 0u) << r;
    std::vector<string> seen;
    auto all = routes();
    for (size_t i = before; i < all.size(); ++i)
      // Reports and the upgrade thread's version checks run on their own schedule.
      if (all[i] != "device_update" && all[i] != "metrics" && all[i] != "upgrade_apps") seen.push_back(all[i]);
    EXPECT_EQ(seen, c.routes);
  }
  EXPECT_EQ(ini("active_token"), "");  // cleared by the unbind
}

// A cloud-supplied value holding a quote and a backslash stays inside its own JSON string.
TEST_F(ParamDaemon, CloudValuesAreEscaped) {
  string state = cloud_state();
  const string plain = R"("bind_status":"false","user_id":"")";
  // find() has to succeed, since replace() throws on npos: `plain` must match the text in
  // cloud_state() character for character, including the order of its members.
  state.replace(state.find(plain), plain.size(),
                R"("bind_status":"true","user_id":"u\",\"id80020\":false,\"x\":\"\\")");
  start("off", "", state);
  const string r = one("method=gw.config.get&id=80002");
  EXPECT_EQ(r, R"({"result":"ok","code":0,"id80002":"true","id80006":"u\",\"id80020\":false,\"x\":\"\\"})");
  JsonPtr o(json_tokener_parse(r.c_str()));
  ASSERT_TRUE(o);
  // The four members are result, code, id80002 and id80006. If the quotes in the user id were not
  // escaped, the id would end early and add members of its own, such as a second setting named
  // id80020.
  EXPECT_EQ(json_object_object_length(o.get()), 4);
}

// --- Changes -------------------------------------------------------------------------------

TEST_F(ParamDaemon, RunModeOnFromOffRestartsTheAgentsNotTheDaemon) {
  start("off");
  const pid_t pid = d.pid();
  // Removing the record of agent starts sets the count back to nothing, so exactly one entry
  // afterwards means one restart caused by the mode change and none left over from start-up.
  std::remove(d.at("/var/run/nimbard.starts").c_str());
  EXPECT_EQ(one("method=gw.config.set&id80000=on"), R"({"result":"ok","code":0})");
  EXPECT_EQ(ini("cloudserver"), "on");
  EXPECT_TRUE(
      agent_wait_until([&] { return fake_agent_starts(d.root(), "nimbard").size() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(find_program("keldrin").empty());
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_GE(count_route("device_update"), 1);  // report_cloudserver
}

TEST_F(ParamDaemon, SetNamesAnswerInOrder) {
  start("off", "user_sipserver=old.test|10.5.5.5\n");
  // Written after start() so that the starting content is known: the line that belongs to the old
  // user_sipserver value. The change to new.test must replace this line and leave the localhost
  // line as it is.
  d.root().write("/etc/hosts", "127.0.0.1 localhost\n10.5.5.5 old.test old.test\n");
  struct Case {
    string text;
    std::vector<string> replies;
  } cases[] = {
      {"method=gw.config.set&id80000=maybe", {R"({"result":"ok","code":0})"}},
      {"method=gw.config.set&id80002=yes", {R"({"result":"error","code":-1})"}},
      {"method=gw.config.set&id80035=on&id80037=old.test|10.5.5.5",
       {R"({"result":"ok","code":0})", R"({"result":"ok","code":0})"}},
      {"method=gw.config.set&id80037=new.test|10.6.6.6&id80038=",
       {R"({"result":"ok","code":0})", R"({"result":"ok","code":0})"}},
      // Line-ending bytes are refused by the settings file: "error" with its code, nothing changed.
      {"method=gw.config.set&id80035=o\rn", {R"({"result":"error","code":-15})"}},
      {"method=gw.config.set&id80037=bad.test|10.7.7.7\n", {R"({"result":"error","code":-15})"}},
      {"method=gw.app.action&pluginName=nimbard&pluginAction=upgrade", {R"({"result":"error","code":91})"}},
      {"method=gw.app.action&brisvane_action=check_kx_qrcode", {R"({"result":"error","code":18600})"}},
  };
  // The rows build on each other. Two names in one text give two replies, in the order of the
  // names. Names with a refused value leave the value from earlier rows in place, which the checks
  // after the loop confirm.
  for (const Case& c : cases) {
    auto r = call(c.text, c.replies.size(), 15000);
    std::vector<string> texts;
    for (const auto& x : r) texts.push_back(x.text);
    EXPECT_EQ(texts, c.replies) << c.text;
  }
  // The value "maybe" was answered with ok, yet it is not stored: the run mode must still be the
  // one from start().
  EXPECT_EQ(ini("cloudserver"), "off");
  EXPECT_EQ(ini("brisvane_service"), "on");
  EXPECT_EQ(ini("user_sipserver"), "new.test|10.6.6.6");
  EXPECT_EQ(read_file(d.at("/etc/hosts")), "127.0.0.1 localhost\n10.6.6.6 new.test new.test\n");
}

// A value ending in "+" would make the settings file read the next line as its continuation, and
// each later write of the key would drop one more line: refused like a line break, whatever the
// name, so that no request can remove another setting. A change of a pinned server then deletes
// only its own line, not the user's line for the same address.
TEST_F(ParamDaemon, ValueEndingInPlusIsRefusedAndNoSettingIsLost) {
  start("off", "user_apiserver=api.pin.test|10.0.0.1\n[Update]\ncheckcycle=600\n");
  d.root().write("/etc/hosts", "127.0.0.1 localhost\n10.0.0.1 nas.lan\n10.0.0.1 api.pin.test api.pin.test\n");
  const string file = d.at("/var/config/cloud/vantord.ini");
  // Taken once the daemon answers, so the comparison below covers the whole file byte for byte and
  // not just the keys named in the requests.
  const string before = read_file(file);
  const string refused = R"({"result":"error","code":-15})";
  // The same request is repeated because the damage would grow by one line with each write; after
  // 15 rounds even a line well below the key would be gone.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(one("method=gw.config.set&id80038=x+"), refused);
  // The other names must refuse it as well, and so must a "+" that is followed by a blank.
  for (const char* set : {"id80037=sip.test|10.0.0.2+", "id80035=on+", "id80035=on+ ", "id80014=ums.test+"})
    EXPECT_EQ(one(string("method=gw.config.set&") + set), refused) << set;
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(ini("checkcycle", "Update"), "600");
  EXPECT_EQ(read_file(d.at("/etc/hosts")),
            "127.0.0.1 localhost\n10.0.0.1 nas.lan\n10.0.0.1 api.pin.test api.pin.test\n");

  // An accepted change for contrast. Two hosts lines share the old address, and only the one with
  // the pinned name may change; nas.lan stays.
  EXPECT_EQ(one("method=gw.config.set&id80038=api.pin.test|127.0.0.1"), R"({"result":"ok","code":0})");
  EXPECT_EQ(read_file(d.at("/etc/hosts")),
            "127.0.0.1 localhost\n10.0.0.1 nas.lan\n127.0.0.1 api.pin.test api.pin.test\n");
}

// With the settings partition full, then read-only, no change is stored: each is answered with
// "error" and the store's code, and nothing acts on it: the files, the hosts lines, the values
// the daemon answers with, its run mode and agents stay as they were. Writable again, a change
// is stored as before.
TEST_F(ParamDaemon, ChangeThatCannotBeStoredIsAnErrorAndChangesNothing) {
  VT_REQUIRE_MOUNTNS();
  make_dirs(d.at("/var/config/cloud"));
  MemoryMount config(d.at("/var/config/cloud"), "size=64k");
  ASSERT_TRUE(config.mounted());
  start("off", "user_sipserver=old.test|10.5.5.5\nuser_apiserver=api.old.test|10.8.8.8\n");
  const string hosts = "127.0.0.1 localhost\n10.5.5.5 old.test old.test\n10.8.8.8 api.old.test api.old.test\n";
  d.root().write("/etc/hosts", hosts);
  const pid_t pid = d.pid();
  std::remove(d.at("/var/run/nimbard.starts").c_str());
  const string settings = read_file(d.at("/var/config/cloud/vantord.ini"));
  const std::vector<string> queries = {"80000", "80031", "80037", "80038"};
  std::vector<string> answers;
  for (const auto& q : queries) answers.push_back(one("method=gw.config.get&id=" + q));
  const struct {
    const char* what;
    std::function<bool()> make;
    int code;  // the store's: the file cannot be written (-13), or not even created (-11)
  } partitions[] = {
      {"full", [&] { return config.fill(); }, CONFIG_WRITE_ERROR},
      {"read-only", [&] { return config.set_read_only(true); }, CONFIG_TEMP_FAILED},
  };
  for (const auto& p : partitions) {
    SCOPED_TRACE(p.what);
    ASSERT_TRUE(p.make());
    const string error = R"({"result":"error","code":)" + std::to_string(p.code) + "}";
    for (const char* set : {"id80035=on", "id80037=new.test|10.6.6.6", "id80038=api.new.test|10.7.7.7",
                            "id80038=", "id80000=on", "id80000=ums", "id80014=ums.test"})
      EXPECT_EQ(one(string("method=gw.config.set&") + set), error) << set;
    EXPECT_EQ(read_file(d.at("/var/config/cloud/vantord.ini")), settings);
    EXPECT_EQ(read_file(d.at("/etc/hosts")), hosts);
    for (size_t i = 0; i < queries.size(); ++i)
      EXPECT_EQ(one("method=gw.config.get&id=" + queries[i]), answers[i]) << queries[i];
    EXPECT_NE(d.error_log().find("settings change not stored, rc=" + std::to_string(p.code)), string::npos);
  }
  EXPECT_EQ(kill(pid, 0), 0) << "no restart for a mode that was not stored";
  EXPECT_TRUE(fake_agent_starts(d.root(), "nimbard").empty());

  ASSERT_TRUE(config.set_read_only(false));
  std::remove(d.at("/var/config/cloud/fill").c_str());
  EXPECT_EQ(one("method=gw.config.set&id80037=new.test|10.6.6.6"), R"({"result":"ok","code":0})");
  EXPECT_EQ(ini("user_sipserver"), "new.test|10.6.6.6");
  EXPECT_EQ(read_file(d.at("/etc/hosts")),
            "127.0.0.1 localhost\n10.8.8.8 api.old.test api.old.test\n10.6.6.6 new.test new.test\n");
}

TEST_F(ParamDaemon, LoginAndBindSendsLoginThenBindToken) {
  start("off");
  auto r = call("method=gw.config.set&id80003=alice&id80004=pw-alice&id80002=true", 1, 20000);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, R"({"result":"ok","code":0})");
  std::vector<string> seen;
  // Start-up, reports and the upgrade thread add routes of their own, so the list is cut down to
  // the two whose order is tested: the login has to come before the bind that uses it.
  for (const auto& x : routes())
    if (x == "oauth_token" || x == "bind") seen.push_back(x);
  EXPECT_EQ(seen, (std::vector<string>{"oauth_token", "bind"}));
  // The password never reaches the message log.
  const string msg = read_file(d.at("/var/log/plugin_msg.log"));
  // The request is logged with the account name readable and the password replaced by stars. The
  // two checks after it look for the password itself, in the debug log as well.
  EXPECT_NE(msg.find("response - method=gw.config.set&id80003=alice&id80004=***&id80002=true"), string::npos) << msg;
  EXPECT_EQ(msg.find("pw-alice"), string::npos);
  EXPECT_EQ(d.debug_log().find("pw-alice"), string::npos);
}

TEST_F(ParamDaemon, QrCodeReplyKeepsItsTextAndMasksTheToken) {
  start("off", "brisvane_service=on\n");
  string r = one("method=gw.app.action&brisvane_action=get_kx_qrcode");
  // The reply is compared as text and not as JSON, because even the blank before "qr_png" must
  // stay as it is.
  ASSERT_EQ(r.rfind(R"({"result":"ok","code":0,"active_token":")", 0), 0u) << r;
  const string tail = R"(", "qr_png":"bvkkxqr.png"})";
  // The lengths are unsigned, so a reply shorter than the tail would wrap around in the
  // subtraction below.
  ASSERT_GT(r.size(), tail.size());
  EXPECT_EQ(r.substr(r.size() - tail.size()), tail);
  const size_t lead = string(R"({"result":"ok","code":0,"active_token":")").size();
  // Whatever stands between the fixed lead and the fixed tail is the token. It differs from run to
  // run, so its length is checked and the same text is then searched for in the log.
  const string token = r.substr(lead, r.size() - lead - tail.size());
  EXPECT_EQ(token.size(), 10u);
  const string msg = read_file(d.at("/var/log/plugin_msg.log"));
  EXPECT_NE(msg.find(R"("active_token":"***")"), string::npos) << msg;
  EXPECT_EQ(msg.find(token), string::npos) << msg;
}

TEST_F(ParamDaemon, FailedReportIsKeptAndResent) {
  start("off");
  // "times":1 lets one device_update fail and later ones succeed, so a second attempt can
  // complete. The caller itself gets no reply, neither for the report nor for its failure.
  peer_.set_faults(R"({"faults":[{"route":"device_update","times":1,"code":500}]})");
  EXPECT_EQ(replies_to("method=gw.boa.report&wan_ip=10.0.0.9&fw=3.4.1"), 0u);
  ASSERT_TRUE(wait_until([&] { return count_route("device_update") >= 1; }, std::chrono::seconds(10)));
  // The idle duties send it again on their next run (at most 30 seconds away).
  EXPECT_TRUE(wait_until(
      [&] {
        // The daemon sends other device_update requests too. Those with this wan_ip belong to the
        // report under test, and two of them mean the failed attempt and its repetition.
        int n = 0;
        for (const auto& r : peer_.requests())
          n += jstr(r.get(), {"route"}) == "device_update" && jstr(r.get(), {"query", "wan_ip"}) == "10.0.0.9";
        return n >= 2;
      },
      std::chrono::seconds(45)));
  EXPECT_TRUE(d.wait_log(" try resend boa_report:method=gw.boa.report&wan_ip=10.0.0.9&fw=3.4.1"));
}

TEST_F(ParamDaemon, ReportInUmsModeIsNotSent) {
  start("ums", "");
  const int before = count_route("device_update");
  // replies_to() watches for a full second, which also gives a report time to reach cloudsim
  // before the count is compared.
  EXPECT_EQ(replies_to("method=gw.boa.report&wan_ip=10.0.0.9"), 0u);
  EXPECT_EQ(count_route("device_update"), before);
}

TEST_F(ParamDaemon, ControlSocketAnswers) {
  start("off");
  // This goes through the daemon's control socket and not through the parameter datagrams. The
  // first answer carries the device id and key in one text; the second is a bare header, so its
  // length equals the header size and no derived id is returned for this input.
  ControlAnswer a;
  string err;
  ASSERT_EQ(control_call(d.root().path(), AGENT_MSG_DEVICE_KEY, "", &a, 5000, &err), 0) << err;
  EXPECT_EQ(a.type, AGENT_MSG_ANSWER);
  EXPECT_EQ(a.text, string(kDeviceId) + " K1");
  ASSERT_EQ(control_call(d.root().path(), AGENT_MSG_DERIVE_ID, "12345678901", &a, 5000, &err), 0) << err;
  EXPECT_EQ(a.type, AGENT_MSG_DERIVE_ID);
  EXPECT_EQ(a.length, kAgentHeaderSize);
}

TEST_F(ParamDaemon, VantorctlCommandLine) {
  start("off", "user_sipserver=sip.user.test|10.1.2.3\n");
  const string root = d.root().path();
  struct Case {
    std::vector<string> args;
    int status;
    string out;  // expected standard output ("*": any)
  } cases[] = {
      {{"--plain", "get", "80037"}, 0, "{\"result\":\"ok\",\"code\":0,\"id80037\":\"sip.user.test|10.1.2.3\"}\n"},
      {{"get", "80037"}, 0, "{\n  \"result\": \"ok\",\n  \"code\": 0,\n  \"id80037\": \"sip.user.test|10.1.2.3\"\n}\n"},
      {{"--plain", "--marker", "9", "--header", "get", "80037"},
       0,
       "*cookie=*echo_value=9 marker=0x8888 marker_flag=0\n{*"},
      {{"--plain", "--expect", "2", "set", "id80035=on", "id80038=a.test|1.1.1.1"},
       0,
       "{\"result\":\"ok\",\"code\":0}\n{\"result\":\"ok\",\"code\":0}\n"},
      // An error reply exits 1; a known request ends with its reply, not after the gap.
      {{"--plain", "--gap", "60000", "action", "pluginName=nimbard", "pluginAction=upgrade"},
       1,
       "{\"result\":\"error\",\"code\":91}\n"},
      {{"--plain", "--gap", "60000", "get", "sipserver"},
       0,
       "{\"result\":\"ok\",\"code\":0,\"id80037\":\"sip.user.test|10.1.2.3\"}\n"},
      {{"--json", "get", "80037"},
       0,
       "{\"request\":\"method=gw.config.get&id=80037\",\"result\":\"ok\",\"replies\":[{\"result\":\"ok\",\"code\":0,"
       "\"id80037\":\"sip.user.test|10.1.2.3\"}]}\n"},
      {{"--plain", "set", "sipserver=sip.user.test|10.1.2.3", "pbx_service=on"},
       0,
       "{\"result\":\"ok\",\"code\":0}\n{\"result\":\"ok\",\"code\":0}\n"},
      {{"--plain", "raw", "method=gw.config.get&id=80037\\x00&id=1"}, 0, "*sip.user.test*"},
      // Requests the daemon leaves unanswered are refused at once (the test's timeout catches a wait).
      {{"--timeout", "600", "get", "99999"}, 1, ""},
      {{"--timeout", "600", "set", "id80099=1"}, 1, ""},
      {{"--timeout", "600", "action", "brisvane_action=nothing"}, 1, ""},
      {{"--timeout", "600", "report", "wan=1"}, 0, "sent\n"},
      {{"--version"}, 0, "vantorctl *\n"},
      {{"bare", "keepkeldrin"}, 0, "sent\n"},
      {{"--root", root, "device"}, 0, string("type 0x2000 text \"") + kDeviceId + " K1\"\n"},
      {{"--root", root, "uuid", "short"}, 0, "type 0x3101 text \"\"\n"},
      {{"--root", root, "loglevel", "8"}, 0, "log level 8 sent\n"},
      {{"--root", root + "/nowhere", "device"}, 3, ""},
      {{"get"}, 2, ""},
      {{"frobnicate"}, 2, ""},
      {{"set", "novalue"}, 2, ""},
      {{"--help"}, 0, "usage: vantorctl*"},
  };
  for (const Case& c : cases) {
    string out;
    string line;
    for (const auto& a : c.args) line += a + " ";
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(vantorctl(c.args, &out), c.status) << line;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << line;
    if (c.out.find('*') == string::npos)
      EXPECT_EQ(out, c.out) << line;
    else
      EXPECT_EQ(fnmatch(c.out.c_str(), out.c_str(), 0), 0) << line << "\n" << out;
  }
}

// The overview a person at the device asks for: activation without the key, binding, run mode,
// the cloud, versions and plug-ins, readable and as JSON.
TEST_F(ParamDaemon, VantorctlStatus) {
  start("off");
  const string root = d.root().path();
  string out;
  ASSERT_EQ(vantorctl({"--root", root, "--json", "status"}, &out), 0);
  JsonPtr o(json_tokener_parse(out.c_str()));
  ASSERT_TRUE(o) << out;
  EXPECT_EQ(jstr(o.get(), {"activation", "device_id"}), kDeviceId) << out;
  EXPECT_EQ(out.find("K1"), string::npos) << "the device key is shown: " << out;
  EXPECT_EQ(jstr(o.get(), {"run_mode"}), "off");
  json_object* p = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(o.get(), "plugins", &p) && json_object_is_type(p, json_type_array)) << out;
  ASSERT_EQ(vantorctl({"--root", root, "status"}, &out), 0);
  EXPECT_EQ(
      fnmatch("*activation   activated, device *binding      not bound*run mode     off*cloud        *versions  *",
              out.c_str(), 0),
      0)
      << out;
}

// The plug-in status of `name` in a status list text (-1 when absent), and its installed version.
int plugin_status(const string& list, const char* name, string* version = nullptr) {
  // The result is also -1 when the text is no JSON array or the entry has no status. `version` is
  // written as soon as the name is found and keeps its old value otherwise. The entries are
  // borrowed from the array, which JsonPtr releases at the end.
  JsonPtr a(json_tokener_parse(list.c_str()));
  if (!a || !json_object_is_type(a.get(), json_type_array)) return -1;
  for (size_t i = 0; i < json_object_array_length(a.get()); ++i) {
    json_object* o = json_object_array_get_idx(a.get(), i);
    if (jstr(o, {"pluginName"}) != name) continue;
    if (version) *version = jstr(o, {"pluginVersion"});
    json_object* st = nullptr;
    return json_object_object_get_ex(o, "status", &st) ? json_object_get_int(st) : -1;
  }
  return -1;
}

// The web pages keep asking while the upgrade thread downloads and installs a plug-in: every
// request is answered, a second start is refused with 41, and the upgrade ends in status 7.
TEST_F(ParamDaemon, RequestsWhileAPlugInUpgrades) {
  // The package server and the finished package must exist before start(), because in mode "on"
  // the daemon may look for offers right away.
  TestPki pki(d.at("/pkgpki"));
  PackageServer packages;
  ASSERT_TRUE(packages.start(d.at("/nginx"), &pki, "pkg.cloud.test"));
  const string file = "slow/nimbard-1.0.3.tgz";  // served at 4 KiB/s
  PackageSpec spec;
  spec.install_sh =
      installer_text(10, "ok", false, "printf 'version=1.0.3\\n' > \"$VANTORD_ROOT/var/run/nimbard.fake\"");
  // At 4 KiB/s the 16 KiB of filler stretch the download to about four seconds if they do not
  // compress, which leaves time for requests during status 2.
  spec.filler_bytes = 16 * 1024;
  ASSERT_TRUE(make_package(packages.file(file), spec));
  OfferSpec o;
  o.to_version = "1.0.3";
  o.version_name = "nimbard-1.0.3.tgz";
  o.link = "http://127.0.0.1:8080/" + file;
  // Size and signature are computed from the finished file, so the package has to be made first.
  // The signature also covers the version and uses the key file that start() installs for the
  // daemon.
  o.size = static_cast<int64_t>(read_file(packages.file(file)).size());
  o.signature = package_signature(packages.file(file), o.to_version, read_package_key(demo_key_file()));
  o.rel_info = "release 1.0.3";
  // Records 1.0.2 as the installed version, the same one the fake agent is configured with in
  // start(); the offered 1.0.3 therefore counts as newer.
  d.root().write("/var/config/cloud/cloud_plugin_version.json", R"([{"app_name":"nimbard","version":"1.0.2"}])");
  d.root().write("/proc/meminfo", "MemFree: 1048576 kB\n");
  start("on", "", cloud_state(R"({"nimbard":)" + offer_json(o) + "}"), "version=1.0.2\n");

  // The update action needs an offer the daemon already knows, so the test waits until the status
  // list shows the new version before it asks for the upgrade.
  ASSERT_TRUE(wait_until(
      [&] { return one("method=gw.config.get&id=80005").find(R"("pluginNewVersion":"1.0.3")") != string::npos; },
      std::chrono::seconds(30)));
  EXPECT_EQ(one("method=gw.app.action&pluginName=nimbard&pluginAction=update"), R"({"result":"ok","code":0})");
  std::set<int> seen;
  string version;
  bool checked_now = false;
  ASSERT_TRUE(wait_until(
      [&] {
        const int st = plugin_status(one("method=gw.config.get&id=80005"), "nimbard", &version);
        seen.insert(st);
        // One immediate check is made in the middle of the download, the first time status 2 is
        // seen. The flag keeps it to one, because this query can wait for the upgrade thread and
        // would slow the polling.
        if (st == 2 && !checked_now) {
          checked_now = true;
          EXPECT_GE(plugin_status(one("method=gw.config.get&id=80025"), "nimbard"), 0);
        }
        // Depending on the moment, the repeated start is accepted or refused with 41, and no other
        // answer is allowed. The query after it shows that unrelated requests are answered
        // meanwhile.
        const string again = one("method=gw.app.action&pluginName=nimbard&pluginAction=update");
        EXPECT_TRUE(again == R"({"result":"ok","code":0})" || again == R"({"result":"error","code":41})") << again;
        EXPECT_EQ(one("method=gw.config.get&id=80037"), R"({"result":"ok","code":0,"id80037":""})");
        // The status was read at the top of the round, so the round that sees 7 still sends its
        // other requests before the loop ends.
        return st == 7;
      },
      std::chrono::seconds(90)))
      << d.debug_log();
  EXPECT_TRUE(seen.count(2)) << "requests were answered during the download";
  EXPECT_EQ(version, "1.0.3");
}

// --- Agents in other forms ---------------------------------------------------------------

struct AgentForm {
  const char* name;
  const char* shebang;
  bool exec;  // the script replaces itself by exec with a copy of the stand-in, else it waits itself
};

void PrintTo(const AgentForm& f, std::ostream* os) { *os << f.shebang << (f.exec ? " + exec" : ""); }

class AgentForms : public ParamDaemon, public ::testing::WithParamInterface<AgentForm> {
 protected:
  void TearDown() override {
    for (const char* name : {"nimbard", "keldrin"})
      for (pid_t pid : copies(name)) kill(pid, SIGKILL);
    ParamDaemon::TearDown();
  }
  // ROOT/var/run/NAME as a script of the form; the program it execs is ROOT/opt/NAME.
  void install_script(const string& name) {
    const AgentForm& f = GetParam();
    string body = "echo \"$*\" >> \"$VANTORD_ROOT/var/run/" + name + ".starts\"\nread x < \"$VANTORD_ROOT/var/run/" +
                  name + ".hold\"\n";
    if (f.exec) {
      make_dirs(d.at("/opt"));
      std::filesystem::copy_file(name == "nimbard" ? VT_FAKE_NIMBARD : VT_FAKE_KELDRIN, d.at("/opt/" + name),
                                 std::filesystem::copy_options::overwrite_existing);
      body = "exec " + d.at("/opt/" + name) + " \"$@\"\n";
    } else {
      mkfifo(d.at("/var/run/" + name + ".hold").c_str(), 0600);
    }
    const string exe = d.at("/var/run/" + name);
    write_file(exe + ".new", string(f.shebang) + "\n" + body, 0755);
    std::filesystem::rename(exe + ".new", exe);
  }
  // The running copies of `name` of this root, counted without the code under test: processes
  // that run ROOT/opt/NAME or have ROOT/var/run/NAME among their first three words.
  std::vector<pid_t> copies(const string& name) const {
    std::vector<pid_t> out;
    const string script = d.at("/var/run/" + name);
    const string real = d.at("/opt/" + name);
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const pid_t pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0) continue;
      std::error_code ec;
      const string exe = std::filesystem::read_symlink(e.path() / "exe", ec).string();
      const string cmd = read_file(e.path().string() + "/cmdline");
      bool named = false;
      for (size_t pos = 0, i = 0; i < 3 && pos < cmd.size() && !named; ++i) {
        size_t end = cmd.find('\0', pos);
        if (end == string::npos) end = cmd.size();
        named = cmd.compare(pos, end - pos, script) == 0;
        pos = end + 1;
      }
      if (named || (!ec && exe == real)) out.push_back(pid);
    }
    return out;
  }
};

// Agents installed as scripts through env, or as scripts that exec the program, are stopped and
// restarted like programs: after each run-mode switch exactly one copy of the agent the mode
// wants runs and none of the other. (env's options and assignments: the appsmgr unit tests.)
TEST_P(AgentForms, RunModeSwitchesLeaveOneCopy) {
  start("off");
  install_script("nimbard");
  install_script("keldrin");
  for (const char* mode : {"on", "off", "on"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(one(string("method=gw.config.set&id80000=") + mode), R"({"result":"ok","code":0})");
    const bool on = string(mode) == "on";
    EXPECT_TRUE(wait_until([&] { return copies("nimbard").size() == (on ? 1u : 0u); }, std::chrono::seconds(5)))
        << copies("nimbard").size() << " copies of nimbard";
    EXPECT_TRUE(wait_until([&] { return copies("keldrin").size() == (on ? 0u : 1u); }, std::chrono::seconds(5)))
        << copies("keldrin").size() << " copies of keldrin";
  }
  EXPECT_EQ(fake_agent_starts(d.root(), "nimbard").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Forms, AgentForms,
                         ::testing::Values(AgentForm{"env", "#!/usr/bin/env sh", false},
                                           AgentForm{"exec", "#!/bin/sh", true},
                                           AgentForm{"env_and_exec", "#!/usr/bin/env sh", true}),
                         CaseName<&AgentForm::name>());

// --- Restarts ------------------------------------------------------------------------------

struct RestartCase {
  // The run mode at the start, the request that changes it, and the mode that must be in the
  // settings file afterwards.
  const char* mode;
  const char* text;
  const char* new_mode;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of RestartCase.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.mode << ": " << c.text; }

class ParamRestart : public ParamDaemon, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ParamRestart, DaemonEndsAndANewOneComesUp) {
  const RestartCase& c = GetParam();
  start(c.mode);
  // Saved now because wait_exit() sets the pid in d back to -1, and the old value is needed to
  // recognise the replacement.
  const pid_t old_pid = d.pid();
  // The reply has to be sent before the daemon ends; a restart that came first would leave the web
  // page without an answer.
  auto r = call(c.text, 1, 15000);
  EXPECT_EQ(r.size(), 1u);
  const int status = d.wait_exit(std::chrono::seconds(15));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The replacement may already have moved the debug log aside to ".bak".
  const string line = string(" vantord run mode change to ") + c.new_mode + ", try restart!!!";
  EXPECT_NE((read_file(d.at("/var/log/plugin_debug.log.bak")) + d.debug_log()).find(line), string::npos);
  // The replacement takes the pid file and answers with the new mode (a sanitizer build on a loaded
  // machine can take many seconds to come up).
  ASSERT_TRUE(wait_until([&] { return pid_file_pid() > 0 && pid_file_pid() != old_pid; }, std::chrono::seconds(30)));
  // Stored before any further check, so that TearDown can kill the replacement even when one of
  // the assertions below ends the test.
  restarted_ = pid_file_pid();
  // The pid file changes before the new daemon can answer, so its readiness is polled separately
  // before the mode is queried.
  ASSERT_TRUE(wait_until([&] { return quick("method=gw.config.get&id=80037").size() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(ini("cloudserver"), c.new_mode);
  string mode_reply = one("method=gw.config.get&id=80000");
  EXPECT_NE(mode_reply.find(string("\"id80000\":\"") + c.new_mode + "\""), string::npos) << mode_reply;
}

// The first two rows change the mode by name through id80000; the other two reach it through the
// server setting id80014, where a server name switches to "ums".
INSTANTIATE_TEST_SUITE_P(Modes, ParamRestart,
                         ::testing::Values(RestartCase{"ums", "method=gw.config.set&id80000=on", "on"},
                                           RestartCase{"off", "method=gw.config.set&id80000=disable", "disable"},
                                           RestartCase{"ums", "method=gw.config.set&id80014=", "on"},
                                           RestartCase{"on", "method=gw.config.set&id80014=ums.example.test", "ums"}),
                         [](const ::testing::TestParamInfo<RestartCase>& i) {
                           // The index keeps names unique, which GoogleTest demands: two rows go
                           // from ums to on and become ums_to_on_0 and ums_to_on_2. Only letters,
                           // digits and underscores may appear.
                           return string(i.param.mode) + "_to_" + i.param.new_mode + "_" + std::to_string(i.index);
                         });

}  // namespace
