#include "vantord/param/param_service.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>

// The socket, the dispatch and the idle duties arrive with the Parameter Service; until then the
// thread only idles at its 100 ms pace.
void* param_id(void* stop_flag) {
  auto* stop = static_cast<std::atomic<int32_t>*>(stop_flag);
  (void)stop;
  for (;;) usleep(100 * 1000);
  return nullptr;
}
