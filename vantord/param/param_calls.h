// SPDX-License-Identifier: MIT
// The Parameter Service's calls into the other subsystems: cloud events, the hosted PBX cloud,
// companion programs, the hosts file, the agent's status, the Upgrade Manager and the daemon's
// own restart. One table, so that the request-handling fuzz target can answer them with stubs;
// the daemon always runs with the defaults.
#pragma once
#include <cstddef>
#include <string>

struct ParamCalls {
  int (*cloud_event)(const char* event, const char* param);  // over api_connection
  int (*active_device)();
  int (*brisvane_active_qr)(char* token, size_t token_size);
  int (*brisvane_check_qr_active_status)(const char* active_token);
  int (*brisvane_active)(const char* vcode);
  int (*brisvane_get_kx_config)();
  int (*brisvane_get_kx_sipstatus)();
  int (*brisvane_get_kx_extensions)(const char* start, char* ext, size_t ext_size, char* prefix, size_t prefix_size);
  int (*app_action)(const char* app, const char* action);
  int (*add_domain_to_hosts)(const char* addr, const char* domain);
  int (*delete_domain_in_hosts)(const char* addr, const char* domain);  // the pinned line of both
  char* (*agent_status)(char* result);                                  // kAgentStatusSize bytes
  // Upgrade Manager.
  int (*dump_version_status)(char* buf, size_t capacity);
  int (*start_plugin_update)(const char* name);
  int (*stop_plugin_update)(const char* name);
  void (*request_check_now)();  // sets check_now
  bool (*check_now_pending)();  // true until the upgrade thread's pass is done
  void (*set_language)(const char* language);
  // Schedules a new daemon one second from now and ends this process with status 0.
  void (*restart_daemon)();
};

// The table in use (the defaults unless replaced).
ParamCalls& param_calls();
// The defaults: the real subsystems.
ParamCalls param_default_calls();
