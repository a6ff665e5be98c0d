// SPDX-License-Identifier: MIT
// The upgrade thread: the periodic version check and the plug-in upgrade states.
#pragma once
#include <atomic>
#include <cstdint>

// Thread entry; the argument is the daemon's stop flag (std::atomic<int32_t>), on which the
// loop ends. Returns (void*)1.
void* upgrade_run(void* stop_flag);

// One pass over app_list (queries only while *check_now_flag is set; cleared at the end).
void checkAllAppVersion(std::atomic<int32_t>* check_now_flag);

// How the thread restarts programs and reads the clock; tests replace them.
struct UpgradeHooks {
  void (*restart_program)(const char* name);  // "restart" action of the companion programs
  void (*restart_self)();                     // the daemon's own restart after its upgrade
  int64_t (*now)();                           // the clock of the check cycle, in seconds
};
void set_upgrade_hooks(const UpgradeHooks& hooks);
