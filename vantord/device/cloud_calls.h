// The device services' calls into the Cloud API Client: the control channel's application
// reports and the periodic duties' re-sent reports, version report and activation check.
//
// The Cloud API Client is not part of the library yet. Until it is, these calls reach no cloud:
// they log that the event was not sent and fail with kCloudClientAbsent, so every caller keeps
// its work pending exactly as after a failed exchange. When the client lands, the two bodies in
// cloud_calls.cc become vantord_api_with_param(nullptr, event, param) and active_device().
#pragma once

constexpr int kCloudClientAbsent = -1;

// Sends the cloud event `event` ("app_report", "report_versions", ...) with `param` (may be
// nullptr) over api_connection: a result code of the Cloud API Client, 0 on success.
int cloud_send_event(const char* event, const char* param);

// The device activation check: its result, 0 when the device is activated.
int cloud_activation_check();
