// SPDX-License-Identifier: MIT
// The Parameter Service thread's own state between its ticks. Times are seconds of the monotonic
// clock (core/clock.h).
#pragma once
#include <atomic>
#include <cstdint>

struct ParamThreadState {
  // The periodic duties (extra_task.cc): the web server's report that failed and waits to be
  // re-sent (an owned text allocated with malloc; param_change.cc sets it), its failed re-sends,
  // the last run and the number of runs.
  char* pending_boa_report = nullptr;
  int32_t report_retries = 0;
  int64_t extra_task_time = 0;
  uint32_t extra_task_runs = 0;
  std::atomic<bool> versions_report_pending{true};  // the version report still has to be sent
  // The last keep-alive text of each agent (param_service.cc), which the periodic duties watch.
  std::atomic<int64_t> agent_keepalive_time{0};
  std::atomic<int64_t> safety_keepalive_time{0};
};

extern ParamThreadState g_param_state;
