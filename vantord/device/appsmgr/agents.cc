// SPDX-License-Identifier: MIT
#include "vantord/device/appsmgr/agents.h"

#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/device/identity.h"

void agents_start_by_run_mode() {
  if (settings_get(&DaemonSettings::device_id) == kPlaceholderDeviceId) {
    zd_log_error("vantord_init", __LINE__, "cann't get device id\n");
    return;
  }
  if (run_mode_is("on")) {
    app_action("nimbard", "restart");
  } else if (run_mode_is("ums")) {
    app_action("nimbard --ums", "restart");
  } else {
    app_action("nimbard", "stop");
    app_action("keldrin", "restart");
  }
}
