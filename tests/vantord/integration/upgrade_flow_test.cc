// SPDX-License-Identifier: MIT
// Plug-in upgrades through the upgrade thread, in this process, against cloudsim (offers,
// reports), nginx (packages) and the stand-in agent: the whole upgrade, the query states, the
// check cycle, the cloud switching the agent on, and the failure table with the cloud's reports.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "agents/fake_agents.h"
#include "cloudsim_peer.h"
#include "make_package.h"
#include "package_server.h"
#include "vantord/core/config/config.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/device/appsmgr/process_table.h"
#include "vantord/device/control_socket.h"
#include "vantord/integration/daemon_harness.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/upgrade/upgrade_state.h"
#include "vantord/upgrade/upgrade_thread.h"
#include "vantord/upgrade/user_control.h"
#include "vantord/upgrade/version_list.h"

namespace {

// Drives the upgrade thread inside the test process, so tests can read its records directly and
// move its clock. The fixture starts the servers and the agent and resets the process-wide
// settings, app list and counters. A test then sets the offers, loads a version list and starts
// the thread, in that order, so that the first check already sees both. After that the thread
// works concurrently, and tests poll for statuses, request counts and reports instead of assuming
// timing. TearDown stops the thread before the records it uses are cleared.
constexpr const char* kDeviceId = "0a1b2c3d-0000-4000-8000-00000000e001";
constexpr const char* kDeviceKey = "k3y0f7h3d3v1c3";

bool wait_for(const std::function<bool()>& cond, int ms = 30000) {
  return wait_until(cond, std::chrono::milliseconds(ms));
}

// Seconds as the upgrade thread sees them, through the test_clock hook. SetUp does not reset this
// value, so tests should move it by differences and not rely on an absolute time.
std::atomic<int64_t> g_clock{1000000};
std::atomic<int> g_restarts{0};
std::atomic<int> g_self_restarts{0};
int64_t test_clock() { return g_clock.load(); }
// Counts the call and still performs the restart, so the agent really comes back with its new
// version. The self-restart hook below only counts, which keeps the test process running.
void record_restart(const char* name) {
  g_restarts.fetch_add(1);
  app_action(name, "restart");
}
void record_self_restart() { g_self_restarts.fetch_add(1); }

class UpgradeFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    VT_REQUIRE_FAKE_AGENTS();
    root_.make_daemon_tree();
    setenv("VANTORD_ROOT", root_.path().c_str(), 1);
    ASSERT_TRUE(cloud_.start({}, state_json("{}")));
    ASSERT_TRUE(prepare_cloud_client(root_.path()));
    ASSERT_TRUE(packages_.start(root_.at("/nginx"), &pki_, "pkg.cloud.test"));
    settings_set(&DaemonSettings::device_id, kDeviceId);
    settings_set(&DaemonSettings::device_key, kDeviceKey);
    settings_set(&DaemonSettings::active_state, "true");
    settings_set(&DaemonSettings::version, "1.2.10");
    settings_set_int(&DaemonSettings::checkcycle, 600);
    settings_set_owned(&DaemonSettings::pending_upgrade_report, "");
    root_.write("/proc/meminfo", "MemFree: 1048576 kB\n");
    root_.write("/etc/hosts", "127.0.0.1 localhost\n");
    SettingsLock().get()->download_failures = 0;
    key_ = read_package_key(VT_KEYS_FILE);
    app_list_clear();
    install_busy.store(0);
    g_restarts.store(0);
    g_self_restarts.store(0);
    set_upgrade_hooks({record_restart, record_self_restart, test_clock});
    ASSERT_GE(control_socket_open(), 0);
    install_fake_agent(root_, "nimbard", "version=1.0.2\n");
    app_action("nimbard", "restart");
    ASSERT_TRUE(wait_for([&] { return file_exists(root_.at("/var/run/nimbard_ctl")); }));
  }
  void TearDown() override {
    stop_.store(1);
    if (thread_started_) pthread_join(thread_, nullptr);
    // Workers still ending (after a failed assertion) finish before their records go.
    for (const char* n : {"nimbard", "ferncore", "vantord"})
      if (AppInfo* r = find_app(n)) stopPluginAppUpdate(n), wait_for([r] { return r->download_active.load() == 0; });
    wait_for([] { return install_busy.load() == 0; });
    kill_program("nimbard");
    app_list_clear();
    if (g_ctl_socket >= 0) close(g_ctl_socket);
    g_ctl_socket = -1;
  }

  // cloudsim's state: the activated device and these offers.
  static std::string state_json(const std::string& offers) {
    return std::string(R"({"devices":{")") + kDeviceId + R"(":{"mac":")" + kTestMacText + R"(","device_key":")" +
           kDeviceKey + R"(","active_state":"true","bind_status":"true","platform":"KX520","product_type":"KX520"}},)" +
           R"("offers":)" + offers + "}";
  }
  // Replaces cloudsim's offers (while nothing talks to it) and restarts it on that state.
  void set_offers(const std::string& offers) {
    // Reads the current state and swaps only the offers, so the device entry and the reports
    // collected so far survive the restart.
    JsonPtr st = cloud_.state();
    json_object* o = json_tokener_parse(offers.c_str());
    // The object takes ownership of o and replaces the previous "offers" value, so o is not
    // released here.
    json_object_object_add(st.get(), "offers", o);
    // The temporary stream is flushed and closed at the end of this statement, before the restart
    // reads the file.
    std::ofstream(cloud_.state_dir() + "/state.json") << json_object_to_json_string(st.get());
    ASSERT_TRUE(cloud_.restart());
  }
  // Builds a package, serves it and returns the offer's JSON.
  std::string package_offer(const std::string& file, const std::string& version, const PackageSpec& spec,
                            bool force = false, int size_delta = 0, const char* signature = nullptr) {
    const std::string path = packages_.file(file);
    EXPECT_TRUE(make_package(path, spec));
    OfferSpec o;
    o.to_version = version;
    o.version_name = file;
    o.link = "http://127.0.0.1:8080/" + file;
    // A non-zero size_delta makes the offer disagree with the real file; 1 claims one byte too
    // many.
    o.size = static_cast<int64_t>(read_file(path).size()) + size_delta;
    // A null signature means "sign properly", while an empty string is passed on as it is and
    // gives an offer with an empty signature.
    o.signature = signature ? signature : package_signature(path, version, key_);
    o.force_upgrade = force;
    o.rel_info = "release " + version;
    return offer_json(o);
  }
  void load_list(const std::string& list) {
    root_.write("/var/config/cloud/cloud_plugin_version.json", list);
    ASSERT_EQ(loadLocalVersion(), 0);
    dumpLocalVersion();
  }
  void start_thread() {
    ASSERT_EQ(pthread_create(&thread_, nullptr, upgrade_run, &stop_), 0);
    // ASSERT_EQ returns from the function on failure, so the flag is set only for a thread that
    // exists.
    thread_started_ = true;
  }
  // The record must already be loaded: the result of find_app is used without a null check.
  int32_t status_of(const char* name) { return find_app(name)->status.load(); }
  // Polls the current value, so a status that is held only briefly can be missed. Use it for
  // states in which the record rests.
  bool reaches(const char* name, int32_t status, int ms = 30000) {
    return wait_for([&] { return status_of(name) == status; }, ms);
  }
  // The upgrade reports cloudsim received, in order.
  std::vector<std::string> reports() {
    // The json_object pointers are borrowed from st, which keeps them alive while the results are
    // copied out. If the device or its "upgrades" list does not exist yet, the result is empty, so
    // callers can poll this from the start.
    std::vector<std::string> out;
    JsonPtr st = cloud_.state();
    json_object* dev = nullptr;
    json_object* devs = nullptr;
    json_object* list = nullptr;
    if (json_object_object_get_ex(st.get(), "devices", &devs) && json_object_object_get_ex(devs, kDeviceId, &dev) &&
        json_object_object_get_ex(dev, "upgrades", &list))
      for (size_t i = 0; i < json_object_array_length(list); ++i)
        out.push_back(jstr(json_object_array_get_idx(list, i), {"upgrade_result"}));
    return out;
  }
  std::string debug_log() { return read_file(root_.at("/var/log/plugin_debug.log")); }

  // Members are built in declaration order. root_ comes first because cloud_ and pki_ take their
  // paths from it, and it is destroyed last.
  TempRoot root_;
  CloudPeer cloud_{root_.at("/cloud")};
  TestPki pki_{root_.at("/pkgpki")};
  PackageServer packages_;
  std::string key_;
  // The thread gets this by address, so the fixture must not go away before the join in TearDown.
  std::atomic<int32_t> stop_{0};
  pthread_t thread_{};
  bool thread_started_ = false;
};

// The install script writes the new version into nimbard.fake, and the whole-upgrade test then
// expects getNimbardVersion to return it. The variable is expanded by the shell at install time,
// not here.
PackageSpec agent_package(const char* new_version) {
  PackageSpec spec;
  spec.install_sh = installer_text(
      10, "ok", false, std::string("printf 'version=") + new_version + "\\n' > \"$VANTORD_ROOT/var/run/nimbard.fake\"");
  return spec;
}

TEST_F(UpgradeFlowTest, WholeUpgradeOfThePlugIn) {
  set_offers(R"({"nimbard":)" + package_offer("nimbard-1.0.3.tgz", "1.0.3", agent_package("1.0.3")) + "}");
  load_list(R"([{"app_name":"nimbard","version":"1.0.2"}])");
  start_thread();
  ASSERT_TRUE(wait_for([&] { return cloud_.count("upgrade_apps") >= 2; }));  // nimbard, vantord
  // Without force_upgrade the record rests here until startPluginAppUpdate is called.
  ASSERT_TRUE(reaches("nimbard", NEW_VERSION));
  EXPECT_TRUE(reaches("vantord", NO_UPDATE_INFO));  // no offer: the cloud answers "error"
  JsonPtr q = cloud_.last("upgrade_apps");
  EXPECT_NE(jstr(q.get(), {"target"}).find("/v1/res/upgrade/apps/"), std::string::npos);

  char buf[4064];
  dumpVersionStatus(buf, sizeof buf);
  EXPECT_NE(
      std::string(buf).find(
          R"({"pluginName":"nimbard","pluginVersion":"1.0.2","pluginNewVersion":"1.0.3","pluginNote":"release 1.0.3")"),
      std::string::npos)
      << buf;
  // SetUp has already started the agent, so only growth beyond this number proves a restart by the
  // upgrade.
  const size_t starts_before = fake_agent_starts(root_, "nimbard").size();

  ASSERT_EQ(startPluginAppUpdate("nimbard"), 0);
  ASSERT_TRUE(reaches("nimbard", UPGRADED));
  EXPECT_EQ(g_restarts.load(), 1) << "status 8 hands the program to its restart";
  EXPECT_NE(debug_log().find("nimbard upgrade result 10()"), std::string::npos);
  EXPECT_EQ(find_app("nimbard")->version, "1.0.3");
  EXPECT_NE(read_file(paths().version_list)
                .find(R"({"app_name":"nimbard","version_name":"nimbard-1.0.3.tgz","version":"1.0.3"})"),
            std::string::npos);
  EXPECT_TRUE(
      wait_file_contains(root_.at("/var/run/nimbard.received"), R"({"app_name":"nimbard","version":"1.0.3"})", 5000));
  EXPECT_TRUE(wait_for([&] { return fake_agent_starts(root_, "nimbard").size() > starts_before; }));
  EXPECT_EQ(getNimbardVersion(), "1.0.3");
  // The report reaches the cloud on its own schedule. Wait for the first one, then compare the
  // whole list, which also catches a duplicate.
  ASSERT_TRUE(wait_for([&] { return !reports().empty(); }));
  EXPECT_EQ(reports(), std::vector<std::string>{"ok"});
  EXPECT_FALSE(file_exists(paths().dl_dir + "/nimbard-1.0.3.tgz"));
  EXPECT_EQ(install_busy.load(), 0);
}

TEST_F(UpgradeFlowTest, QueryStatesAndTheCheckCycle) {
  set_offers(R"({"nimbard":)" + package_offer("nimbard-1.0.3.tgz", "1.0.3", agent_package("1.0.3"), true) +
             R"(,"ferncore":)" + package_offer("ferncore-1.0.tgz", "1.0", agent_package("1.0"), true) + "}");
  load_list(R"([{"app_name":"ferncore","version":"1.0"},{"app_name":"nimbard","version":"1.0.2"}])");
  start_thread();
  // "force_upgrade": the download starts on the pass after the check, and the upgrade runs through.
  ASSERT_TRUE(reaches("nimbard", UPGRADED));
  // An offer that is not newer: 9, its request cleared although the cloud forced it.
  EXPECT_EQ(status_of("ferncore"), UP_TO_DATE);
  {
    MutexLock lock(app_lock());
    ASSERT_NE(find_app("ferncore")->offer, nullptr);
    EXPECT_EQ(find_app("ferncore")->offer->upgrade_requested.load(), 0);
  }
  EXPECT_EQ(reports(), std::vector<std::string>{"ok"});
  const int queries = cloud_.count("upgrade_apps");
  EXPECT_EQ(queries, 3);  // one pass: ferncore, nimbard, vantord

  // Passes without check_now send nothing; the clock set back by more than 10 s makes a pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few passes
  EXPECT_EQ(cloud_.count("upgrade_apps"), queries);
  g_clock.fetch_sub(11);
  ASSERT_TRUE(wait_for([&] { return cloud_.count("upgrade_apps") >= queries + 3; }));
  // The cycle elapsing makes the next one.
  g_clock.fetch_add(11 + 601);
  ASSERT_TRUE(wait_for([&] { return cloud_.count("upgrade_apps") >= queries + 6; }));
  // The web page's immediate check (once the cycle's pass has ended).
  ASSERT_TRUE(wait_for([] { return check_now.load() == 0; }));
  check_now.store(1);
  ASSERT_TRUE(wait_for([&] { return cloud_.count("upgrade_apps") >= queries + 9; }));
}

TEST_F(UpgradeFlowTest, FailedQueryStopsThePassAfterOneAttempt) {
  load_list(R"([{"app_name":"ferncore","version":"1.0"},{"app_name":"nimbard","version":"1.0.2"}])");
  // A server that refuses connections: every record ends in 10 after one connect attempt.
  settings_set(&DaemonSettings::api_server, "127.0.0.1:1");
  start_thread();
  // check_now alone could read 0 before the thread has begun. vantord is the last record of the
  // pass, so its status shows that the pass took place.
  ASSERT_TRUE(wait_for([&] { return check_now.load() == 0 && status_of("vantord") == NO_UPDATE_INFO; }));
  for (const char* n : {"ferncore", "nimbard", "vantord"}) EXPECT_EQ(status_of(n), NO_UPDATE_INFO) << n;
  const std::string log = debug_log();
  EXPECT_EQ(count_lines_with(log, "start connect https...."), 1);
  // The first record gets the real connection error. The other two end with 9999 without a connect
  // attempt, which is why the connect line occurs once.
  EXPECT_EQ(count_lines_with(log, "check ferncore update fail, ret 15"), 1);
  EXPECT_EQ(count_lines_with(log, "check nimbard update fail, ret 9999"), 1);
  EXPECT_EQ(count_lines_with(log, "check vantord update fail, ret 9999"), 1);
  EXPECT_EQ(cloud_.count("upgrade_apps"), 0);
}

TEST_F(UpgradeFlowTest, CloudSwitchesTheAgentOn) {
  // The switch starts off both in memory and in the ini file, so the test can see each of them
  // change.
  settings_set(&DaemonSettings::cloudserver, "off");
  root_.write("/var/config/cloud/vantord.ini", "[Config]\ncloudserver=off\n");
  // The offered version equals the installed one, so the switch is the only thing this offer can
  // bring about; the record itself ends as up to date.
  set_offers(R"({"nimbard":{"to_version":"1.0.2","cloudserver":"on"}})");
  load_list(R"([{"app_name":"nimbard","version":"1.0.2"}])");
  // Taken before the thread starts, so the agent start caused by the switch is sure to be counted
  // on top.
  const size_t starts_before = fake_agent_starts(root_, "nimbard").size();
  start_thread();
  ASSERT_TRUE(wait_for([&] { return settings_get(&DaemonSettings::cloudserver) == "on"; }));
  EXPECT_TRUE(wait_for([&] {
    return read_file(root_.at("/var/config/cloud/vantord.ini")).find("cloudserver=on") != std::string::npos;
  }));
  EXPECT_TRUE(wait_for([&] { return fake_agent_starts(root_, "nimbard").size() > starts_before; }));
  ASSERT_TRUE(wait_for([&] { return cloud_.count("device_update") >= 1; }));
  JsonPtr upd = cloud_.last("device_update");
  EXPECT_NE(jstr(upd.get(), {"target"}).find("cloud_server=on"), std::string::npos);
  std::string nimbard_query;
  for (const auto& r : cloud_.requests())
    if (jstr(r.get(), {"target"}).find("/apps/nimbard?") != std::string::npos)
      nimbard_query = jstr(r.get(), {"target"});
  // The query still says cloudserver=off because it went out before its answer turned the setting
  // on.
  EXPECT_EQ(nimbard_query,
            std::string("/v1/res/upgrade/apps/nimbard?platform=KX520&product_type=KX520&language=en&device_id=") +
                kDeviceId + "&cloudserver=off");
  EXPECT_TRUE(reaches("nimbard", UP_TO_DATE));
}

// Every failure of a requested upgrade, each ending in its status and (where it has one) the
// report the cloud receives.
TEST_F(UpgradeFlowTest, FailureTable) {
  load_list(R"([{"app_name":"ferncore","version":"1.0"}])");
  PackageSpec good;
  good.install_sh = installer_text(10, "ok", false);
  PackageSpec two = good, five = good, none;
  two.install_sh = installer_text(2, "needs reboot", false);
  five.install_sh = installer_text(5, "disk full", false);
  none.files = {{"readme", "no installer here"}};
  // Each case has its own package, served and downloaded under its own name.
  int n = 0;
  auto name = [&n] { return "ferncore-2.0-" + std::to_string(++n) + ".tgz"; };
  auto dl = [&](const std::string& file) { return root_.at("/tmp/dl_cloud/") + file; };
  struct Case {
    const char* what;
    std::string file;
    std::string offer;
    long long free_kb;
    int32_t status;
    std::string report;  // "" none
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, const PackageSpec& spec, int32_t status, const std::string& report,
                 const std::function<void(std::string&)>& change = nullptr, int size_delta = 0,
                 const char* signature = nullptr) {
    std::string file = name();
    std::string o = package_offer(file, "2.0", spec, false, size_delta, signature);
    if (change) change(o);
    cases.push_back({what, file, o, 1048576, status, report});
  };
  add("size off by one", good, DOWNLOAD_FAILED, "download failed", nullptr, 1);
  add("no signature", good, NO_SIGNATURE, "not found signature", nullptr, 0, "");
  add("2-byte result", two, INSTALL_OTHER, "needs reboot");
  add("5-byte result", five, INSTALL_FAILED, "disk full");
  add("no install.sh", none, INSTALL_FAILED, "upcompress " + dl("ferncore-2.0-5.tgz") + " fail");
  add("upper-case signature", good, BAD_SIGNATURE, "signature not match", [](std::string& o) {
    size_t at = o.find("\"signature\":\"") + 13;
    for (size_t i = at; i < at + 40; ++i) o[i] = static_cast<char>(toupper(o[i]));
  });
  add("version_name with /", good, NO_UPDATE_INFO, "",
      [](std::string& o) { o.insert(o.find("\"version_name\":\"") + 16, "../"); });
  add("unsafe link", good, NO_UPDATE_INFO, "", [](std::string& o) { o.replace(o.find("http://"), 7, "file://"); });
  {
    // The offer claims a whole number of kB; free memory exactly that plus 4 MiB is refused,
    // one kB more is enough (and the download then fails its size check).
    PackageSpec padded = good;
    padded.files = {{"pad", std::string(1000, 'p')}};
    for (int extra_kb : {0, 1}) {
      std::string file = name();
      std::string o = package_offer(file, "2.0", padded);
      const long long size = std::stoll(o.substr(o.find("\"size\":\"") + 8));
      const long long claimed = (size + 1023) / 1024 * 1024;
      o.replace(o.find("\"size\":\"") + 8, std::to_string(size).size(), std::to_string(claimed));
      cases.push_back({extra_kb ? "memory above the limit" : "memory at the limit", file, o,
                       (claimed + 4194304) / 1024 + extra_kb, extra_kb ? DOWNLOAD_FAILED : NEW_VERSION,
                       extra_kb ? "download failed" : ""});
    }
  }
  start_thread();
  size_t seen_reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Quiet between cases: the record back at the start with a fresh check.
    set_offers(R"({"ferncore":)" + c.offer + "}");
    root_.write("/proc/meminfo", "MemFree: 1048576 kB\n");
    stopPluginAppUpdate("ferncore");
    check_now.store(1);
    ASSERT_TRUE(wait_for([&] { return check_now.load() == 0; }));
    ASSERT_TRUE(reaches("ferncore", NEW_VERSION));
    root_.write("/proc/meminfo", "MemFree: " + std::to_string(c.free_kb) + " kB\n");
    if (c.status == NEW_VERSION) {
      // Refused by the user action itself: nothing starts.
      EXPECT_EQ(startPluginAppUpdate("ferncore"), UPGRADE_NO_MEMORY);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(status_of("ferncore"), NEW_VERSION);
      continue;
    }
    ASSERT_EQ(startPluginAppUpdate("ferncore"), 0);
    ASSERT_TRUE(reaches("ferncore", c.status)) << "status " << status_of("ferncore");
    if (!c.report.empty()) {
      ASSERT_TRUE(wait_for([&] { return reports().size() > seen_reports; }));
      EXPECT_EQ(reports().back(), c.report);
      seen_reports = reports().size();
    }
    EXPECT_FALSE(file_exists(dl(c.file))) << "no package is left behind";
    EXPECT_EQ(find_app("ferncore")->version, "1.0");
  }
  EXPECT_EQ(reports().size(), seen_reports) << "offers refused before the download report nothing";
}

}  // namespace
