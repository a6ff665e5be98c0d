// SPDX-License-Identifier: MIT
#include "vantord/upgrade/upgrade_state.h"

#include <cstring>
#include <mutex>

std::atomic<int32_t> check_now{0};
std::atomic<int32_t> install_busy{0};

namespace {
std::mutex g_language_lock;
std::string g_language = "en";
}  // namespace

std::string upgrade_language() {
  std::lock_guard<std::mutex> lock(g_language_lock);
  return g_language;
}

void set_upgrade_language(const char* lang) {
  if (lang == nullptr || (std::strcmp(lang, "en") != 0 && std::strcmp(lang, "zh") != 0)) return;
  std::lock_guard<std::mutex> lock(g_language_lock);
  g_language = lang;
}
