// SPDX-License-Identifier: MIT
// The cloud's update file: which values are applied and how the daemon acts on them (the cloud
// agent, the activation and binding events against cloudsim, the persistent connections), that
// the file is always gone afterwards, and that only a file of root that nobody else can write
// is trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "agents/fake_agents.h"
#include "cloudsim_peer.h"
#include "vantord/core/config/config.h"
#include "vantord/core/paths.h"
#include "vantord/device/appsmgr/process_table.h"
#include "vantord/http/request_loop.h"
#include "vantord/param/update_file.h"
#include "vantord/test_support.h"

namespace {

using std::string;
using S = DaemonSettings;
// The same id goes into the settings and into cloudsim's state, so both sides talk about one
// device.
constexpr const char* kDeviceId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";

// Builds a cloudsim state with a single device and the map from its MAC back to its id. Only
// `bind_status` varies. The key `K1` equals the `device_key` that SetUp stores, and `active_state`
// is "true" on the cloud's side even when a test sets the local one to "false".
string cloud_state(const char* bind_status) {
  return string(R"({"devices":{")") + kDeviceId + R"(":{"mac":")" + kTestMacText +
         R"(","device_key":"K1","active_state":"true","bind_status":")" + bind_status +
         R"(","user_id":""}},"macs":{")" + kTestMacText + R"(":")" + kDeviceId + R"("}})";
}

class UpdateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    ASSERT_TRUE(prepare_cloud_client(root_.path()));
    setenv("VANTORD_ROOT", root_.path().c_str(), 1);
    make_dirs(root_.at("/var/tmp"));
    // The baseline is a device already activated and bound; a test that needs the cloud to
    // activate or bind it first sets these back to "false".
    settings_set(&S::device_id, kDeviceId);
    settings_set(&S::device_key, "K1");
    settings_set(&S::active_state, "true");
    settings_set(&S::bind_status, "true");
    // 43200 and 15 are the values a refused update must leave alone, so the tests below compare
    // against them.
    settings_set_int(&S::checkcycle, 43200);
    settings_set_int(&S::conn_timeout, 15);
  }
  // The run mode test can leave agent processes running, and they would otherwise be found by name
  // in a later test.
  void TearDown() override {
    kill_program("nimbard");
    kill_program("keldrin");
  }

 public:
  // These helpers are public because the case tables call them through an `UpdateFile&`, and a
  // test class derived from it may not reach protected members through a reference to its base.
  string update_path() const { return paths().update_ini; }
  void write_update(const string& text, int mode = 0600) const { write_file(update_path(), text, mode); }
  // Reads the settings file rather than memory, so a test can tell a stored value from one that is
  // only set in the running process. The buffer starts empty, and a key that was never stored is
  // expected to read as "".
  string ini(const char* key, const char* section = "Config") const {
    char v[128] = "";
    config_get(paths().settings_ini.c_str(), section, key, v, sizeof v);
    return v;
  }
  string debug_log() const { return read_file(paths().debug_log); }

 protected:
  TempRoot root_;
  // Takes its directory from `root_`, which therefore has to be declared first.
  CloudPeer peer_{root_.path() + "/peer"};
};

TEST_F(UpdateFile, MissingFileChangesNothing) {
  handle_update_config();
  EXPECT_NE(debug_log().find("Update Config file " + update_path() + " not exist"), string::npos);
  EXPECT_FALSE(file_exists(paths().settings_ini));
}

// Values that need no cloud: what is stored, in memory and in the settings file.
TEST_F(UpdateFile, ValuesAreStoredAndTheFileRemoved) {
  struct Case {
    const char* what;
    string file;
    std::function<void(UpdateFile&)> check;
  } cases[] = {
      {"numbers that are no numbers are not applied", "[Config]\nconn_timeout=abc\n[Update]\ncheckcycle=-5\n",
       [](UpdateFile& t) {
         EXPECT_EQ(settings_get_int(&S::conn_timeout), 15);
         EXPECT_EQ(settings_get_int(&S::checkcycle), 43200);
         EXPECT_EQ(t.ini("conn_timeout"), "");
       }},
      {"check cycle below the start-up minimum", "[Update]\ncheckcycle=100\n",
       [](UpdateFile& t) {
         EXPECT_EQ(settings_get_int(&S::checkcycle), 100);
         EXPECT_EQ(t.ini("checkcycle", "Update"), "100");
         // A line without label: the component's prefix alone.
         EXPECT_NE(t.debug_log().find("SYSTEM:() -  checkcycle change to 100 since autoupd update\n"), string::npos);
       }},
      {"connect timeout", "[Config]\nconn_timeout=7\n",
       [](UpdateFile& t) {
         EXPECT_EQ(settings_get_int(&S::conn_timeout), 7);
         EXPECT_EQ(t.ini("conn_timeout"), "7");
       }},
      {"accounts server", "[Config]\naccounts_server=acc2.cloud.test\n",
       [](UpdateFile& t) {
         EXPECT_EQ(settings_get(&S::accounts_server), "acc2.cloud.test");
         EXPECT_EQ(t.ini("accounts_server"), "acc2.cloud.test");
         EXPECT_EQ(accounts_connection.server_addr.sin_addr.s_addr, 0u);
       }},
      {"api server drops both connections to the old one", "[Config]\napi_server=api2.cloud.test\n",
       [](UpdateFile& t) {
         EXPECT_EQ(settings_get(&S::api_server), "api2.cloud.test");
         EXPECT_EQ(t.ini("api_server"), "api2.cloud.test");
         EXPECT_EQ(api_connection.server_addr.sin_addr.s_addr, 0u);
         EXPECT_EQ(upgrade_connection.server_addr.sin_addr.s_addr, 0u);
         EXPECT_EQ(api_connection.socket, -1);
       }},
      {"same api server keeps the connection", "[Config]\napi_server=api2.cloud.test\n",
       [](UpdateFile& t) {
         EXPECT_NE(api_connection.server_addr.sin_addr.s_addr, 0u);
         EXPECT_EQ(t.ini("api_server"), "api2.cloud.test");
       }},
      // Joined lines can give values ending in "+", which the settings file cannot hold as one
      // entry: such a value is not applied, and nothing of the settings file is lost.
      {"values the settings file cannot hold are not applied",
       "[Config]\napi_server=api3+\nx++\n\naccounts_server=acc3+\nx++\n\nactive_token=AT+\nx++\n",
       [](UpdateFile& t) {
         EXPECT_EQ(settings_get(&S::api_server), "api2.cloud.test");
         EXPECT_EQ(settings_get(&S::accounts_server), "acc2.cloud.test");
         EXPECT_EQ(settings_get(&S::active_token), "");
         EXPECT_EQ(t.ini("api_server"), "api2.cloud.test");
         EXPECT_EQ(t.ini("conn_timeout"), "7");
         EXPECT_NE(api_connection.server_addr.sin_addr.s_addr, 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (HttpsConnection* conn : {&api_connection, &accounts_connection, &upgrade_connection})
      conn->server_addr.sin_addr.s_addr = htonl(0x7f000001);
    write_update(c.file);
    handle_update_config();
    c.check(*this);
    EXPECT_FALSE(file_exists(update_path()));
  }
  EXPECT_NE(debug_log().find(" - get Update Config from " + update_path()), string::npos);
}

// The run mode: the cloud agent follows it, plain (never "--ums"), and keldrin is not touched.
TEST_F(UpdateFile, RunModeMovesTheCloudAgent) {
  VT_REQUIRE_FAKE_AGENTS();
  install_fake_agent(root_, "nimbard");
  install_fake_agent(root_, "keldrin");
  // The start counts add up over the cases because the record of starts is not cleared: 0, then 1
  // and 2 for the two restarts, and still 2 after the stop.
  struct Case {
    const char* current;
    const char* update;
    size_t nimbard_starts;  // in all, after this case
    bool nimbard_running;
  } cases[] = {
      {"off", "off", 0, false},  // unchanged: no agent command
      {"off", "ums", 1, true},   // restarted plain
      {"ums", "on", 2, true},
      {"on", "off", 2, false},  // stopped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(string(c.current) + " -> " + c.update);
    settings_set(&S::cloudserver, c.current);
    write_update(string("[Config]\ncloudserver=") + c.update + "\n");
    handle_update_config();
    EXPECT_EQ(settings_get(&S::cloudserver), c.update);
    auto starts = fake_agent_starts(root_, "nimbard");
    EXPECT_EQ(starts.size(), c.nimbard_starts);
    // Each entry is what the agent was started with, so an empty one means no arguments, even in
    // mode "ums".
    for (const auto& s : starts) EXPECT_EQ(s, "");
    // A started agent may take a moment to show up in the process table, so its presence is polled
    // for up to five seconds. Its absence is checked at once, which requires the stop to be
    // complete when the call returns.
    if (c.nimbard_running)
      EXPECT_TRUE(agent_wait_until([] { return !find_program("nimbard").empty(); }, std::chrono::seconds(5)));
    else
      EXPECT_TRUE(find_program("nimbard").empty());
    EXPECT_TRUE(fake_agent_starts(root_, "keldrin").empty());
    EXPECT_FALSE(file_exists(update_path()));
  }
  EXPECT_EQ(ini("cloudserver"), "off");
}

// The token matches the stored one and the device is bound, so cloudsim must not see a single
// request.
TEST_F(UpdateFile, UnchangedTokenOnBoundDeviceRunsNoCloudOperation) {
  ASSERT_TRUE(peer_.start({}, cloud_state("true")));
  settings_set(&S::active_token, "AT-1");
  write_update("[Config]\nactive_token=AT-1\n");
  handle_update_config();
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_FALSE(file_exists(update_path()));
}

TEST_F(UpdateFile, NewTokenBindsAnUnboundDevice) {
  ASSERT_TRUE(peer_.start({}, cloud_state("false")));
  settings_set(&S::bind_status, "false");
  settings_set(&S::active_state, "false");
  write_update("[Config]\nactive_token=AT-2\n");
  handle_update_config();
  EXPECT_EQ(settings_get(&S::active_token), "AT-2");
  EXPECT_EQ(ini("active_token"), "AT-2");
  std::vector<string> routes;
  for (const auto& r : peer_.requests()) routes.push_back(jstr(r.get(), {"route"}));
  // The order is part of the check: activation has to reach the cloud before binding.
  EXPECT_EQ(routes, (std::vector<string>{"activate", "bind"}));
  EXPECT_NE(debug_log().find(" this device need active."), string::npos);
}

// Only a regular file of root (or of the daemon's own user) that group and others cannot write
// is applied; anything else is ignored and deleted.
TEST_F(UpdateFile, UntrustedFilesAreIgnoredAndDeleted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  const string outside = root_.at("/outside.ini");
  struct Case {
    const char* what;
    std::function<void(const string&)> make;
  } cases[] = {
      {"group-writable",
       [](const string& p) {
         write_file(p, "[Update]\ncheckcycle=100\n", 0620);
         chmod(p.c_str(), 0620);
       }},
      {"world-writable",
       [](const string& p) {
         write_file(p, "[Update]\ncheckcycle=100\n", 0602);
         chmod(p.c_str(), 0602);
       }},
      {"owned by another user",
       [](const string& p) {
         write_file(p, "[Update]\ncheckcycle=100\n", 0600);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       }},
      {"a link to another file",
       [&](const string& p) {
         write_file(outside, "[Update]\ncheckcycle=100\n", 0600);
         ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(update_path());
    handle_update_config();
    EXPECT_EQ(settings_get_int(&S::checkcycle), 43200);
    struct stat st;
    EXPECT_NE(lstat(update_path().c_str(), &st), 0);
  }
  EXPECT_TRUE(file_exists(outside));  // a link is removed, never its target
  EXPECT_NE(read_file(paths().err_log).find("ignored"), string::npos);
}

}  // namespace
