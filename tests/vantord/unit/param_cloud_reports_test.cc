// SPDX-License-Identifier: MIT
// What the device services hand to the cloud, against cloudsim: the application report of a
// control message, and the periodic duties' re-sent report, version report and activation check.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cloudsim_peer.h"
#include "vantord/cloud/lifecycle.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/device/agent_message.h"
#include "vantord/device/control_socket.h"
#include "vantord/device/unix_socket.h"
#include "vantord/http/request_loop.h"
#include "vantord/param/control_channel.h"
#include "vantord/param/extra_task.h"
#include "vantord/param/param_state.h"
#include "vantord/test_support.h"

namespace {

constexpr const char* kDeviceId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";

class CloudReports : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    ASSERT_TRUE(prepare_cloud_client(root.path()));
    // The device is known to cloudsim and to the daemon as activated.
    const std::string state = std::string(R"({"devices":{")") + kDeviceId + R"(":{"mac":")" + kTestMacText +
                              R"(","device_key":"K1","active_state":"true","bind_status":"false","user_id":""}},)" +
                              R"("macs":{")" + kTestMacText + R"(":")" + kDeviceId + R"("}})";
    ASSERT_TRUE(peer.start({}, state));
    settings_set(&DaemonSettings::device_id, kDeviceId);
    settings_set(&DaemonSettings::device_key, "K1");
    settings_set(&DaemonSettings::active_state, "true");
    settings_set(&DaemonSettings::cloudserver, "on");
    g_param_state.versions_report_pending = false;
    ASSERT_GE(control_socket_open(), 0);
    client = bindUnixSocket(root.at("/tmp/client").c_str());
    ASSERT_GE(client, 0);
  }
  void TearDown() override {
    close_https(&api_connection);
    if (client >= 0) close(client);
    if (g_ctl_socket >= 0) close(g_ctl_socket);
    g_ctl_socket = -1;
    free(g_param_state.pending_boa_report);
    g_param_state.pending_boa_report = nullptr;
  }
  void send_report(const std::string& text) {
    std::string d(kAgentHeaderSize, '\0');
    byte_order::store_le32(reinterpret_cast<unsigned char*>(d.data()), AGENT_MSG_APP_REPORT);
    d += text;
    ASSERT_EQ(sendUnixSocket(client, paths().ctl_socket.c_str(), d.data(), d.size()), static_cast<ssize_t>(d.size()));
    control_socket_service();
  }
  // One run of the duties as the run after `runs` earlier ones.
  static void run_as(uint32_t runs) {
    g_param_state.extra_task_time = 0;
    g_param_state.extra_task_runs = runs;
    do_extra_task();
  }
  std::string last_update_query() const { return jstr(peer.last("device_update").get(), {"query_raw"}); }
  TempRoot root;
  CloudPeer peer{root.at("/peer")};
  int client = -1;
};

TEST_F(CloudReports, ControlMessageReportReachesTheCloud) {
  send_report("app=web&state=1");
  EXPECT_EQ(peer.count("device_update"), 1);
  EXPECT_EQ(last_update_query(), "app=web&state=1");
  char buf[64];
  EXPECT_LT(recv(client, buf, sizeof buf, MSG_DONTWAIT), 0) << "a report gets no answer";

  settings_set(&DaemonSettings::cloudserver, "ums");
  send_report("app=web&state=2");
  EXPECT_EQ(peer.count("device_update"), 1) << "no reports in mode ums";
}

TEST_F(CloudReports, ControlMessageReportOfAnUnactivatedDeviceChecksActivationFirst) {
  g_activation_status = 23;
  send_report("app=web&state=3");
  EXPECT_EQ(g_activation_status.load(), 0);
  EXPECT_GE(peer.count("devinfo"), 1);
  EXPECT_EQ(last_update_query(), "app=web&state=3");
}

TEST_F(CloudReports, PendingReportIsSentOnceAndDropped) {
  g_param_state.pending_boa_report = strdup("app=boa&x=1");
  g_param_state.report_retries = 2;
  run_as(3);
  EXPECT_EQ(g_param_state.pending_boa_report, nullptr);
  EXPECT_EQ(peer.count("device_update"), 1);
  EXPECT_EQ(last_update_query(), "app=boa&x=1");
}

TEST_F(CloudReports, VersionReportOnTheFirstRunAndEveryTenthUntilSent) {
  root.write("/var/log/versions/cloud", "vantord:1.2.10\n");
  const struct {
    uint32_t run;  // the number of this run
    bool tried;
  } cases[] = {{1, true}, {2, false}, {9, false}, {21, false}, {10, true}, {20, true}};
  for (const auto& c : cases) {
    g_param_state.versions_report_pending = true;
    const int before = peer.count("device_update");
    run_as(c.run - 1);
    EXPECT_EQ(peer.count("device_update"), before + (c.tried ? 1 : 0)) << "run " << c.run;
    EXPECT_EQ(g_param_state.versions_report_pending.load(), !c.tried) << "run " << c.run << ": pending until sent";
  }
  EXPECT_EQ(last_update_query(), "versions=vantord:1.2.10");
  const int sent = peer.count("device_update");
  run_as(29);
  EXPECT_EQ(peer.count("device_update"), sent) << "a sent report is not sent again";
  g_param_state.versions_report_pending = true;
  settings_set(&DaemonSettings::cloudserver, "ums");
  run_as(0);
  EXPECT_EQ(peer.count("device_update"), sent) << "no version report in mode ums";
}

TEST_F(CloudReports, ActivationCheckOnTheFirstSixRunsThenEveryTenth) {
  const struct {
    uint32_t run;
    bool checks;
  } cases[] = {{6, true}, {7, false}, {11, false}, {20, true}};
  for (const auto& c : cases) {
    g_activation_status = 23;
    const int before = peer.count("devinfo");
    run_as(c.run - 1);
    EXPECT_EQ(g_activation_status.load(), c.checks ? 0 : 23) << "run " << c.run;
    EXPECT_EQ(peer.count("devinfo") > before, c.checks) << "run " << c.run;
  }
}

}  // namespace
