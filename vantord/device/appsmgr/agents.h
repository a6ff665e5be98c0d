// SPDX-License-Identifier: MIT
// The companion programs as the run mode wants them at start-up.
#pragma once

// With a device id: mode "on" restarts nimbard, mode "ums" restarts "nimbard --ums", every other
// mode stops nimbard and restarts keldrin. Without one (the placeholder "devid") it logs that and
// starts or stops nothing.
void agents_start_by_run_mode();
