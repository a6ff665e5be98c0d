// SPDX-License-Identifier: MIT
// do_extra_task: the periodic duties of the Parameter Service thread's idle ticks. At most every
// 30 seconds it re-sends a failed web-server report, restarts an agent whose keep-alives stopped,
// sends the version report and repeats a failed activation check.
#pragma once
#include <cstdint>

constexpr int64_t kExtraTaskSpacing = 30;  // seconds between two runs
constexpr int64_t kKeepaliveGap = 360;     // seconds without keep-alive before a restart
constexpr int32_t kReportRetries = 4;      // failed re-sends after which a report is dropped on the next failure

// Called on every idle tick; runs the duties when the last run is not 0 to 29 seconds ago (a
// clock that went backwards lets them run). The pending report (param/param_state.h) is an owned
// text allocated with malloc; this function frees it when it is dropped.
void do_extra_task();
