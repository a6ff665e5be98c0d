// SPDX-License-Identifier: MIT
#include "vantord/param/extra_task.h"

#include <cstdlib>

#include "vantord/cloud/lifecycle.h"
#include "vantord/core/clock.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/fixed_places.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/param/param_state.h"
#include "vantord/upgrade/version_list.h"

namespace {

void resend_report() {
  if (!g_param_state.pending_boa_report || run_mode_is("ums")) return;
  zd_log(ZD_API, 1, ZD_AT(kReportResend), " try resend boa_report:%s", g_param_state.pending_boa_report);
  const int rc = vantord_api_with_param(nullptr, "app_report", g_param_state.pending_boa_report);
  if (rc != 0 && g_param_state.report_retries < kReportRetries) {
    ++g_param_state.report_retries;
    return;
  }
  free(g_param_state.pending_boa_report);
  g_param_state.pending_boa_report = nullptr;
}

void supervise_agents(int64_t now) {
  if (g_agent_keep_supported.load() == 1 && now - g_param_state.agent_keepalive_time.load() > kKeepaliveGap &&
      (run_mode_is("on") || run_mode_is("ums"))) {
    app_action(run_mode_is("ums") ? "nimbard --ums" : "nimbard", "restart");
    zd_log(ZD_SYSTEM, 1, nullptr, 0, " nimbard is not running, start nimbard since cloudserver on or ums");
  }
  if (g_safety_keep_supported.load() == 1 && now - g_param_state.safety_keepalive_time.load() > kKeepaliveGap &&
      (run_mode_is("disable") || run_mode_is("off")))
    app_action("keldrin", "restart");
}

}  // namespace

void do_extra_task() {
  const int64_t now = monotonic_seconds();
  const int64_t since = now - g_param_state.extra_task_time;
  if (since >= 0 && since < kExtraTaskSpacing) return;
  g_param_state.extra_task_time = now;
  const uint32_t runs = ++g_param_state.extra_task_runs;

  resend_report();
  supervise_agents(now);
  const bool ums = run_mode_is("ums");
  if (g_param_state.versions_report_pending.load() && !ums && (runs == 1 || runs % 10 == 0))
    g_param_state.versions_report_pending.store(vantord_api(nullptr, "report_versions") != 0);
  if (g_activation_status.load() != 0 && !ums && (runs <= 6 || runs % 10 == 0))
    g_activation_status.store(active_device());
}
