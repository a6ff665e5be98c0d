// SPDX-License-Identifier: MIT
// The daemon's clocks: the wall clock where a text or a reply needs a date, the monotonic clock
// for every interval the daemon measures (supervision, periodic duties, check cycle, waits), so
// that a clock set forward or back (NTP on a device that booted without a clock) changes no
// interval. Tests replace either clock to step it.
#pragma once
#include <cstdint>

// Seconds of the wall clock (time()).
int64_t wall_seconds();
// Seconds of the monotonic clock, counted from a point well before the boot, so that a recorded
// time of 0 always lies long past.
int64_t monotonic_seconds();

struct DaemonClocks {
  int64_t (*wall)();
  int64_t (*monotonic)();
};
// Replaces the clocks (nullptr members: the system's clock). For tests.
void set_daemon_clocks(const DaemonClocks& clocks);
