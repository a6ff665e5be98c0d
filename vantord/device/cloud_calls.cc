/*
 * Each call writes one API log line at level 1 and returns the same failure code, whatever its
 * arguments.
 */
#include "vantord/device/cloud_calls.h"

#include "vantord/core/zd_log/zd_log.h"

int cloud_send_event(const char* event, const char* param) {
  (void)param;
  // A null event is replaced because %s requires a valid string.
  zd_log(ZD_API, 1, "cloud_send_event", __LINE__, "no cloud client: event <%s> not sent", event ? event : "");
  return kCloudClientAbsent;
}

int cloud_activation_check() {
  zd_log(ZD_API, 1, "cloud_activation_check", __LINE__, "no cloud client: activation not checked");
  return kCloudClientAbsent;
}
