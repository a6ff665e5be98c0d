// SPDX-License-Identifier: MIT
#include "vantord/upgrade/upgrade_state.h"

#include <cstring>

#include "vantord/core/mutex.h"

std::atomic<int32_t> check_now{0};
std::atomic<int32_t> install_busy{0};

namespace {
Mutex g_language_lock;
std::string g_language GUARDED_BY(g_language_lock) = "en";
}  // namespace

std::string upgrade_language() {
  MutexLock lock(g_language_lock);
  return g_language;
}

void set_upgrade_language(const char* lang) {
  if (lang == nullptr || (std::strcmp(lang, "en") != 0 && std::strcmp(lang, "zh") != 0)) return;
  MutexLock lock(g_language_lock);
  g_language = lang;
}
