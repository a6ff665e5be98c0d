// SPDX-License-Identifier: MIT
// The activation check at start-up: the real daemon in a temporary root, cloudsim and dnsmasq in
// the test's namespace. Start-up has ended once the pinned hosts line (its last step) is written.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cloudsim_peer.h"
#include "vantord/core/config/config.h"
#include "vantord/integration/daemon_harness.h"

namespace {

// Boots the daemon against a local cloud peer in three run modes and checks which cloud requests
// start-up makes. start() brings the peer up, fills the temporary root with the files the daemon
// reads, launches it and blocks until the pinned line is in the hosts file; the tests then read
// the peer's request list, the logs and the settings file. The line waited for is the
// user_apiserver entry written by start() with its two halves swapped, so the two must change
// together.
constexpr const char* kPinnedLine = "10.9.9.9 pin.cloud.test";

class CloudActivationAtStart : public ::testing::Test {
 protected:
  void SetUp() override { VT_REQUIRE_NETNS(); }
  void TearDown() override {
    if (d.pid() > 0) {
      kill(d.pid(), SIGTERM);
      d.wait_exit();
    }
  }
  void start(const char* mode) {
    ASSERT_TRUE(peer_.start());
    d.write_settings(std::string("[Config]\ncloudserver=") + mode +
                     "\nloglevel=8\napi_server=api.cloud.test\naccounts_server=accounts.cloud.test\n"
                     "brisvane_server=pbx.cloud.test\ndns1=127.0.0.1\ndns2=127.0.0.1\ndns3=127.0.0.1\n"
                     "conn_timeout=5\nuser_apiserver=pin.cloud.test|10.9.9.9\n");
    d.root().write("/var/config/cloud/vantord_keys.ini", read_file(demo_key_file()), 0600);
    d.root().write("/dev/rkflash0p4", test_flash_image());
    d.root().write("/proc/uptime", "321.50 100.00\n");
    d.root().write("/var/log/version", "HW_REVISION=HW: KX520A1\nSW_REVISION=SW: 3.4.1\n");
    d.root().write("/etc/hosts", "127.0.0.1 localhost\n");
    d.start({"SSL_CERT_FILE=" + peer_.ca_cert()});
    ASSERT_TRUE(wait_until([&] { return read_file(d.at("/etc/hosts")).find(kPinnedLine) != std::string::npos; },
                           std::chrono::seconds(30)))
        << d.debug_log();
  }
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& r : peer_.requests()) out.push_back(jstr(r.get(), {"route"}));
    return out;
  }

  DaemonRoot d;
  // Must stay below d: its path comes from d, and members are built in declaration order.
  CloudPeer peer_{d.at("/peer")};
};

TEST_F(CloudActivationAtStart, NewDeviceIsActivatedBeforeStartUpEnds) {
  start("off");
  std::vector<std::string> seen = routes();
  // Later requests depend on timing, so only the first five count. With fewer, resize() pads with
  // empty strings and the comparison fails instead of reading past the end.
  seen.resize(5);
  EXPECT_EQ(seen, (std::vector<std::string>{"activate", "activate", "devinfo", "device_update", "metrics"}));
  char key[128] = "";
  config_get(d.at("/var/config/cloud/vantord.ini").c_str(), "Config", "device_key", key, sizeof key);
  EXPECT_EQ(std::string(key).size(), 32u);
  EXPECT_NE(d.debug_log().find(" this device need active."), std::string::npos);
  EXPECT_EQ(jstr(peer_.last("metrics").get(), {"query", "uptime"}), "321.50");
}

TEST_F(CloudActivationAtStart, ModeUmsRunsNoCheck) {
  start("ums");
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_EQ(d.debug_log().find(" this device need active."), std::string::npos);
}

TEST_F(CloudActivationAtStart, ModeDisableChecksButSendsNothing) {
  start("disable");
  EXPECT_TRUE(peer_.requests().empty());
  // An empty request list alone would also fit a check that never ran; this line in the error log
  // shows that it did run.
  EXPECT_NE(d.error_log().find("get device_id error 16"), std::string::npos);
}

}  // namespace
