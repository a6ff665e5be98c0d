// SPDX-License-Identifier: MIT
#include "vantord/upgrade/report.h"

#include "vantord/cloud/lifecycle.h"
#include "vantord/cloud/request_text.h"
#include "vantord/core/settings/settings.h"
#include "vantord/http/request_loop.h"

namespace {
constexpr size_t kReportMax = 1023;
}

std::string upgrade_report_text(const std::string& name, const std::string& version, const std::string& to_version,
                                const std::string& result) {
  std::string t = "app_name=" + escape_value(name) + "&version=" + escape_value(version) +
                  "&to_version=" + escape_value(to_version) + "&upgrade_result=" + escape_value(result);
  if (t.size() > kReportMax) {
    t.resize(kReportMax);
    // Never end inside a %XX escape.
    size_t pct = t.find('%', t.size() > 2 ? t.size() - 2 : 0);
    // Only the last two bytes matter: a "%" at index 1021 or 1022 has lost a digit and is cut off,
    // while one at 1020 is complete and stays.
    if (pct != std::string::npos) t.resize(pct);
  }
  return t;
}

int upgrade_connection_event(const char* event) {
  MutexLock lock(upgrade_connection_mutex);
  return vantord_api(held_upgrade_connection(), event);
}

void reportUpgradeResult(const std::string& name, const std::string& version, const std::string& to_version,
                         const std::string& result) {
  if (result.empty()) return;
  // Set and sent under the connection's lock, so a report of another thread cannot replace it
  // between the two steps.
  MutexLock lock(upgrade_connection_mutex);
  settings_set_owned(&DaemonSettings::pending_upgrade_report, upgrade_report_text(name, version, to_version, result));
  vantord_api(held_upgrade_connection(), "report_upgrade");
}
