// SPDX-License-Identifier: MIT
// Process-wide state of the Upgrade Manager shared by its threads and the Parameter Service.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

// 1 asks the upgrade thread to query the cloud in its next pass (set at thread start, when the
// check cycle has elapsed, and by the web page's immediate check); cleared after every pass.
extern std::atomic<int32_t> check_now;
// An install thread is running; at most one install runs at a time.
extern std::atomic<int32_t> install_busy;

// The release-note language asked of the cloud: "en" (start) or "zh".
std::string upgrade_language();
void set_upgrade_language(const char* lang);
