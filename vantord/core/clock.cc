// SPDX-License-Identifier: MIT
#include "vantord/core/clock.h"

#include <atomic>
#include <ctime>

namespace {

// The monotonic clock starts near 0 at boot; this lifts it well above the longest interval the
// daemon compares with (360 s of keep-alive, 30 s of duties).
constexpr int64_t kMonotonicBase = 1000000;

int64_t system_wall() { return static_cast<int64_t>(time(nullptr)); }

int64_t system_monotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return kMonotonicBase + static_cast<int64_t>(ts.tv_sec);
}

std::atomic<int64_t (*)()> g_wall{system_wall};
std::atomic<int64_t (*)()> g_monotonic{system_monotonic};

}  // namespace

int64_t wall_seconds() { return g_wall.load()(); }

int64_t monotonic_seconds() { return g_monotonic.load()(); }

void set_daemon_clocks(const DaemonClocks& clocks) {
  g_wall.store(clocks.wall ? clocks.wall : system_wall);
  g_monotonic.store(clocks.monotonic ? clocks.monotonic : system_monotonic);
}
