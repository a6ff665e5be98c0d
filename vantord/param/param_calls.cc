#include "vantord/param/param_calls.h"

#include <atomic>
#include <cstdio>

#include "vantord/cloud/brisvane.h"
#include "vantord/cloud/lifecycle.h"
#include "vantord/core/daemon.h"
#include "vantord/device/agent_channel.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/device/hosts_file.h"

namespace {

int cloud_event(const char* event, const char* param) { return vantord_api_with_param(nullptr, event, param); }

// Stand-ins for the Upgrade Manager's status and user control, which the upgrade thread does
// not provide yet: an empty status list, no upgrade started or stopped, and a check request
// that no pass ever clears (so the wait of a check ends by its time limit, as it does in the
// run modes without an upgrade thread).
std::atomic<bool> g_check_now{false};

int dump_version_status(char* buf, size_t capacity) {
  int n = snprintf(buf, capacity, "[]");
  return n < 0 ? 0 : n;
}
int start_plugin_update(const char*) { return 0; }
int stop_plugin_update(const char*) { return 0; }
void request_check_now() { g_check_now.store(true); }
bool check_now_pending() { return g_check_now.load(); }
void set_language(const char*) {}

void restart_daemon() {
  schedule_self_restart(1);
  daemon_exit(0);
}

}  // namespace

ParamCalls param_default_calls() {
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
      start_plugin_update,
      stop_plugin_update,
      request_check_now,
      check_now_pending,
      set_language,
      restart_daemon,
  };
}

ParamCalls& param_calls() {
  static ParamCalls calls = param_default_calls();
  return calls;
}
