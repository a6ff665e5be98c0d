// SPDX-License-Identifier: MIT
// do_extra_task: its spacing, the pending report's retries and the keep-alive supervision of the
// agents (with the stand-in programs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "agents/fake_agents.h"
#include "vantord/cloud/lifecycle.h"
#include "vantord/core/clock.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/appsmgr/process_table.h"
#include "vantord/param/extra_task.h"
#include "vantord/param/param_service.h"
#include "vantord/param/param_state.h"
#include "vantord/test_support.h"
#include "vantord/upgrade/version_list.h"

namespace {

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Clocks the tests step: the wall clock jumps as NTP sets it, the monotonic one moves only as
// time passes.
int64_t g_wall_now = 0;
int64_t g_monotonic_now = 0;
int64_t test_wall() { return g_wall_now; }
int64_t test_monotonic() { return g_monotonic_now; }

class ExtraTask : public ::testing::Test {
 protected:
  void SetUp() override {
    use_daemon_root(root, 1);
    settings_set(&DaemonSettings::cloudserver, "on");
    g_agent_keep_supported = 0;
    g_safety_keep_supported = 0;
    g_param_state.extra_task_runs = 0;
    g_activation_status = 0;
    g_param_state.versions_report_pending = false;
  }
  void TearDown() override {
    set_daemon_clocks({nullptr, nullptr});
    kill_program("nimbard");
    kill_program("keldrin");
    free(g_param_state.pending_boa_report);
    g_param_state.pending_boa_report = nullptr;
    zd_log_set_output(LOG_NONE);
  }
  static int64_t now() { return monotonic_seconds(); }
  // One run of the duties, whenever the last one was.
  static void run_due() {
    g_param_state.extra_task_time = 0;
    do_extra_task();
  }
  std::string debug_log() const { return read_file(root.at("/var/log/plugin_debug.log")); }
  TempRoot root;
};

TEST_F(ExtraTask, RunsAtMostEveryThirtySeconds) {
  const struct {
    const char* what;
    int64_t last_offset;
    bool runs;
  } cases[] = {
      {"just ran", 0, false},
      {"29 s ago", -29, false},
      {"30 s ago", -30, true},
      {"clock went backwards", 100, true},
  };
  for (const auto& c : cases) {
    const int64_t last = now() + c.last_offset;
    g_param_state.extra_task_time = last;
    const uint32_t before = g_param_state.extra_task_runs;
    do_extra_task();
    EXPECT_EQ(g_param_state.extra_task_runs, before + (c.runs ? 1 : 0)) << c.what;
    if (c.runs) {
      EXPECT_GE(g_param_state.extra_task_time, now() - 1) << c.what;
    } else {
      EXPECT_EQ(g_param_state.extra_task_time, last) << c.what;
    }
  }
}

TEST_F(ExtraTask, PendingReportIsDroppedAfterTheFifthFailedResend) {
  // Without an API server every re-send fails at once, before any network traffic.
  settings_set(&DaemonSettings::api_server, "");
  g_param_state.pending_boa_report = strdup("method=gw.boa.report&x=1");
  g_param_state.report_retries = 0;
  for (int i = 1; i <= 4; ++i) {
    run_due();
    ASSERT_NE(g_param_state.pending_boa_report, nullptr) << "after failure " << i;
    EXPECT_EQ(g_param_state.report_retries, i);
  }
  run_due();
  EXPECT_EQ(g_param_state.pending_boa_report, nullptr);
  EXPECT_EQ(occurrences(debug_log(), " try resend boa_report:method=gw.boa.report&x=1"), 5);
}

TEST_F(ExtraTask, PendingReportWaitsInModeUms) {
  settings_set(&DaemonSettings::cloudserver, "ums");
  g_param_state.pending_boa_report = strdup("r");
  g_param_state.report_retries = 0;
  for (int i = 0; i < 6; ++i) run_due();
  EXPECT_STREQ(g_param_state.pending_boa_report, "r");
  EXPECT_EQ(g_param_state.report_retries, 0);
}

TEST_F(ExtraTask, SilentAgentsAreRestartedByRunMode) {
  VT_REQUIRE_FAKE_AGENTS();
  const struct {
    const char* mode;
    int64_t agent_age, safety_age;
    const char* nimbard_start;  // nullptr: not started
    bool keldrin_started;
  } cases[] = {
      {"on", 361, 361, "", false},      {"ums", 361, 361, "--ums", false},     {"on", 360, 361, nullptr, false},
      {"off", 361, 361, nullptr, true}, {"disable", 361, 360, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.agent_age) + "/" + std::to_string(c.safety_age));
    install_fake_agent(root, "nimbard");
    install_fake_agent(root, "keldrin");
    std::remove(root.at("/var/run/nimbard.starts").c_str());
    std::remove(root.at("/var/run/keldrin.starts").c_str());
    settings_set(&DaemonSettings::cloudserver, c.mode);
    g_agent_keep_supported = 1;
    g_safety_keep_supported = 1;
    g_param_state.agent_keepalive_time = now() - c.agent_age;
    g_param_state.safety_keepalive_time = now() - c.safety_age;
    const int logged = occurrences(debug_log(), " nimbard is not running, start nimbard since cloudserver on or ums");
    run_due();
    if (c.nimbard_start) {
      ASSERT_TRUE(
          agent_wait_until([&] { return !fake_agent_starts(root, "nimbard").empty(); }, std::chrono::seconds(10)));
      EXPECT_EQ(fake_agent_starts(root, "nimbard"), std::vector<std::string>{c.nimbard_start});
      EXPECT_EQ(occurrences(debug_log(), " nimbard is not running, start nimbard since cloudserver on or ums"),
                logged + 1);
      // A line without label: the component's prefix alone.
      EXPECT_NE(debug_log().find("SYSTEM:() -  nimbard is not running"), std::string::npos);
    }
    if (c.keldrin_started) {
      EXPECT_TRUE(
          agent_wait_until([&] { return !fake_agent_starts(root, "keldrin").empty(); }, std::chrono::seconds(10)));
    }
    // A duty that does not apply starts nothing (app_action has returned: a start would be done).
    if (!c.nimbard_start) {
      EXPECT_TRUE(fake_agent_starts(root, "nimbard").empty());
    }
    if (!c.keldrin_started) {
      EXPECT_TRUE(fake_agent_starts(root, "keldrin").empty());
    }
    kill_program("nimbard");
    kill_program("keldrin");
  }
}

TEST_F(ExtraTask, KeepAliveSupervisionNeedsTheAgentsSupport) {
  VT_REQUIRE_FAKE_AGENTS();
  install_fake_agent(root, "nimbard");
  g_param_state.agent_keepalive_time = 0;
  run_due();
  EXPECT_TRUE(find_program("nimbard").empty());
  EXPECT_TRUE(fake_agent_starts(root, "nimbard").empty());
}

// The keep-alive gap is time that passed, whatever the wall clock says: a clock set 3 days forward
// does not make a healthy agent look silent, one set 3 days back does not hide a silent one.
TEST_F(ExtraTask, SupervisionIgnoresWallClockSteps) {
  VT_REQUIRE_FAKE_AGENTS();
  constexpr int64_t kDays3 = 3 * 86400;
  const struct {
    const char* what;
    int64_t wall_step;  // besides the time that passed
    int64_t passed;     // seconds since the last keep-alive
    bool restarted;
  } cases[] = {
      {"healthy agent, clock set 3 days forward", kDays3, 5, false},
      {"silent agent, clock set 3 days back", -kDays3, 361, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install_fake_agent(root, "nimbard");
    std::remove(root.at("/var/run/nimbard.starts").c_str());
    g_agent_keep_supported = 1;
    g_wall_now = 1800000000;
    g_monotonic_now = 5000000;
    set_daemon_clocks({test_wall, test_monotonic});
    // The keep-alive arrives as the agent sends it.
    ParamRequest keep{};
    std::memcpy(keep.buf, "keepnimbard", 11);
    keep.len = 11;
    param_handle_datagram(keep);
    g_wall_now += c.wall_step + c.passed;
    g_monotonic_now += c.passed;
    run_due();
    if (c.restarted) {
      EXPECT_TRUE(
          agent_wait_until([&] { return !fake_agent_starts(root, "nimbard").empty(); }, std::chrono::seconds(10)));
    } else {
      EXPECT_TRUE(fake_agent_starts(root, "nimbard").empty());
    }
    kill_program("nimbard");
  }
}

}  // namespace
