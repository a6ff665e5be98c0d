// SPDX-License-Identifier: MIT
#include "vantord/param/param_calls.h"

#include "vantord/cloud/brisvane.h"
#include "vantord/cloud/lifecycle.h"
#include "vantord/core/daemon.h"
#include "vantord/device/agent_channel.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/device/hosts_file.h"
#include "vantord/upgrade/upgrade_state.h"
#include "vantord/upgrade/user_control.h"

namespace {

int cloud_event(const char* event, const char* param) { return vantord_api_with_param(nullptr, event, param); }

int dump_version_status(char* buf, size_t capacity) { return static_cast<int>(dumpVersionStatus(buf, capacity)); }
void request_check_now() { check_now.store(1); }
bool check_now_pending() { return check_now.load() != 0; }

// The new start is scheduled first, because daemon_exit ends the process.
void restart_daemon() {
  schedule_self_restart(1);
  daemon_exit(0);
}

}  // namespace

ParamCalls param_default_calls() {
  // Filled by position, so the order must follow the fields of ParamCalls.
  return ParamCalls{
      cloud_event,
      active_device,
      brisvane_active_qr,
      brisvane_check_qr_active_status,
      brisvane_active,
      brisvane_get_kx_config,
      brisvane_get_kx_sipstatus,
      brisvane_get_kx_extensions,
      app_action,
      add_domain_to_hosts,
      delete_domain_in_hosts,
      getNimbardStats,
      dump_version_status,
      startPluginAppUpdate,
      stopPluginAppUpdate,
      request_check_now,
      check_now_pending,
      set_upgrade_language,
      restart_daemon,
  };
}

ParamCalls& param_calls() {
  static ParamCalls calls = param_default_calls();
  return calls;
}
