// SPDX-License-Identifier: MIT
// DaemonContext: the daemon's one global state record, zero-filled at start and never freed.
// Two parts of the daemon's state are kept by their own layers, each behind its lock: the
// settings record (core/settings/settings.h, SettingsLock) and the persistent connections
// (http/request_loop.h).
#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

struct DaemonContext {
  std::atomic<int32_t> stop_flag;   // 1 once a stop signal was handled; the worker threads end on it
  int ctl_socket = -1;              // Unix datagram socket at /var/run/vantord_ctl
  std::atomic<int32_t> shouldExit;  // handled signals in this process; the main thread ends when non-zero
  pthread_t param_thread;
  pthread_t upgrade_thread;
  // The periodic duties of the Parameter Service thread (device/extra_task.cc); their times are
  // seconds of the monotonic clock (core/clock.h).
  char* pending_boa_report = nullptr;
  int32_t report_retries = 0;
  int64_t extra_task_time = 0;
  uint32_t extra_task_runs = 0;
  std::atomic<uint8_t> agent_keep_supported;
  std::atomic<uint8_t> safety_keep_supported;
  std::atomic<int64_t> agent_keepalive_time;
  std::atomic<int64_t> safety_keepalive_time;
  std::atomic<bool> versions_report_pending{true};  // the version report still has to be sent
  pid_t mainPid = 0;
  std::atomic<int32_t> activation_status;
};

extern DaemonContext g_ctx;
