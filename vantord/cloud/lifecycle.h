// SPDX-License-Identifier: MIT
// Device lifecycle operations: one dispatcher for every cloud event of the device-management API
// (device id, activation, binding, reports, authorisation codes, the account login), and the
// activation check that strings them together.
#pragma once
#include <atomic>
#include <cstdint>

#include "vantord/http/connection.h"

// The activation status: the result of the last activation check (0 before the first). While it
// is not 0, vantord_api_with_param returns it without sending; active_device sets it to 0 first.
extern std::atomic<int32_t> g_activation_status;

// Runs the event whose name begins `event` (see the table in lifecycle.cc) over `conn`
// (nullptr: api_connection) and returns its result code: 0, a connect or exchange failure, a
// local condition (16, 17, 21, 23, 91, 92) or the cloud's code. `param` is the query text of
// "app_report" (nullptr for the other events).
int vantord_api_with_param(HttpsConnection* conn, const char* event, const char* param);
int vantord_api(HttpsConnection* conn, const char* event);

// The activation check: device id, activation, binding by activation token, device info, the
// run-mode and boot reports. 0, or the first failing result; the caller stores it in
// g_activation_status.
int active_device();
