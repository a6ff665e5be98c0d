#include "vantord/upgrade/upgrade_thread.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>

// The version check and the upgrade states arrive with the Upgrade Manager; until then the
// thread ticks every 100 ms and ends on the stop flag.
void* upgrade_run(void* stop_flag) {
  auto* stop = static_cast<std::atomic<int32_t>*>(stop_flag);
  while (stop->load() == 0) usleep(100 * 1000);
  return nullptr;
}
