// SPDX-License-Identifier: MIT
// DaemonContext: the state of the process frame (core/daemon.cc), zero-filled at start and never
// freed. The layers above keep their own state beside their code: the settings record
// (core/settings/settings.h, SettingsLock), the persistent connections (http/request_loop.h),
// the control socket (device/control_socket.h), the activation status (cloud/lifecycle.h), the
// agents' keep-alive support (upgrade/version_list.h), the Parameter Service thread's state
// (param/param_state.h) and the worker threads' handles (app/main.cc).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>

struct DaemonContext {
  // 1 once a stop signal was handled. main hands it to both worker threads: the upgrade thread's
  // loop ends on it, the Parameter Service thread does not read it.
  std::atomic<int32_t> stop_flag;
  // Stop signals a forked child took before replacing its image (counted and ignored there). The
  // daemon's own process never counts any: its main thread ends through the stop-signal handler.
  std::atomic<int32_t> shouldExit;
  pid_t mainPid = 0;
};

extern DaemonContext g_ctx;
