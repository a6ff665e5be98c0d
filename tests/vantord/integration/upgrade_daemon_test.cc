// SPDX-License-Identifier: MIT
// The daemon's own upgrade with the real binary: a forced offer for "vantord" is downloaded,
// verified and installed, the process ends and a new one starts that reads the updated list.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "cloudsim_peer.h"
#include "make_package.h"
#include "package_server.h"
#include "vantord/integration/daemon_harness.h"

namespace {

// Upgrades the program that is itself doing the upgrading, so it runs the daemon as a separate
// process in its own root. The test builds and signs a package, puts the offer into the cloud
// peer's state, fills the root with device files, and starts the daemon. It then follows the exit
// status, logs, version list, cloud state and pid file. Both servers must be up before the daemon
// starts.
pid_t pid_in_file(const std::string& path) { return static_cast<pid_t>(std::atoi(read_file(path).c_str())); }

TEST(DaemonUpgrade, RestartsAndReadsTheNewList) {
  VT_REQUIRE_NETNS();
  DaemonRoot d;
  TestPki pki(d.at("/pkgpki"));
  PackageServer packages;
  ASSERT_TRUE(packages.start(d.at("/nginx"), &pki, "pkg.cloud.test"));
  const std::string file = "vantord-1.2.11.tgz";
  PackageSpec spec;
  spec.install_sh = installer_text(10, "ok", false);
  ASSERT_TRUE(make_package(packages.file(file), spec));
  OfferSpec o;
  o.to_version = "1.2.11";
  o.version_name = file;
  o.link = "http://127.0.0.1:8080/" + file;
  o.size = static_cast<int64_t>(read_file(packages.file(file)).size());
  o.signature = package_signature(packages.file(file), o.to_version, read_package_key(demo_key_file()));
  o.force_upgrade = true;

  CloudPeer peer(d.at("/peer"));
  ASSERT_TRUE(peer.start({}, R"({"offers":{"vantord":)" + offer_json(o) + "}}"));
  d.write_settings(
      "[Config]\ncloudserver=off\nloglevel=8\napi_server=api.cloud.test\naccounts_server=accounts.cloud.test\n"
      "brisvane_server=pbx.cloud.test\ndns1=127.0.0.1\ndns2=127.0.0.1\ndns3=127.0.0.1\nconn_timeout=5\n");
  d.root().write("/var/config/cloud/vantord_keys.ini", read_file(demo_key_file()), 0600);
  d.root().write("/dev/rkflash0p4", test_flash_image());
  d.root().write("/proc/uptime", "321.50 100.00\n");
  d.root().write("/proc/meminfo", "MemFree: 1048576 kB\n");
  d.root().write("/var/log/version", "HW_REVISION=HW: R1 KX520\nSW_REVISION=SW: 3.4.1\n");
  d.root().write("/etc/hosts", "127.0.0.1 localhost\n");
  d.root().write("/var/config/cloud/cloud_plugin_version.json", R"([{"app_name":"vantord","version":"1.2.10"}])");
  const pid_t first = d.start({"SSL_CERT_FILE=" + peer.ca_cert()});

  // The first process installs the package and ends with status 0.
  const int status = d.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << d.debug_log();
  EXPECT_NE(d.error_log().find("vantord exit since upgrade"), std::string::npos);
  EXPECT_NE(read_file(d.at("/var/config/cloud/cloud_plugin_version.json"))
                .find(R"("version_name":"vantord-1.2.11.tgz","version":"1.2.11")"),
            std::string::npos);
  ASSERT_TRUE(wait_until(
      [&] {
        return !peer.requests().empty() &&
               jstr(peer.state().get(), {}).find("\"upgrade_result\":\"ok\"") != std::string::npos;
      },
      std::chrono::seconds(5)));

  // A new process takes the pid file and reads the updated list at start-up.
  const std::string pid_file = d.at("/var/run/vantord.pid");
  pid_t second = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        second = pid_in_file(pid_file);
        return second > 0 && second != first && kill(second, 0) == 0 &&
               d.debug_log().find("LocalVersion Info vantord, vantord-1.2.11.tgz,") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << d.debug_log();
  kill(second, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return kill(second, 0) != 0; }, std::chrono::seconds(10)));
}

}  // namespace
