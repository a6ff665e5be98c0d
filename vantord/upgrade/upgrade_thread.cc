// SPDX-License-Identifier: MIT
#include "vantord/upgrade/upgrade_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "vantord/cloud/lifecycle.h"
#include "vantord/core/clock.h"
#include "vantord/core/daemon.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/device/identity.h"
#include "vantord/http/request_loop.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/upgrade/download.h"
#include "vantord/upgrade/install.h"
#include "vantord/upgrade/remote_query.h"
#include "vantord/upgrade/report.h"
#include "vantord/upgrade/upgrade_state.h"

namespace {

constexpr int kTickMs = 100;
constexpr int64_t kClockBackSlack = 10;
constexpr int kProductRetrySeconds = 60;

void restart_program_default(const char* name) { app_action(name, "restart"); }

void restart_self_default() {
  sleep(5);
  zd_log_error("upgrade_run", __LINE__, "vantord exit since upgrade");
  // Must come before daemon_exit, as an ended process can no longer arrange its own restart.
  schedule_self_restart(3);
  daemon_exit(0);
}

int64_t now_default() { return monotonic_seconds(); }

UpgradeHooks g_hooks = {restart_program_default, restart_self_default, now_default};

// Step A: a requested offer starts its download.
void start_requested_download(AppInfo* rec) {
  bool requested;
  {
    MutexLock lock(app_lock());
    requested = rec->offer != nullptr && rec->offer->upgrade_requested.load() == 1;
  }
  // A stopped download or install still ending keeps the request for the next pass.
  if (!requested || rec->download_active.load() != 0 || rec->install_active.load() != 0) return;
  rec->status.store(DOWNLOADING);
  rec->download_active.store(1);
  if (pthread_create(&rec->download_thread, nullptr, download_run, rec) != 0) {
    rec->download_active.store(0);
    rec->status.store(NEW_VERSION);
  }
}

// Step Q: the query of one record.
void query_record(AppInfo* rec, AppInfo* scratch, bool* pass_failed) {
  const std::string name = *rec->app_name;
  int rc = *pass_failed ? UPGRADE_SKIPPED : getRemoteAppInfo(name.c_str(), scratch);
  if (rc != 0) {
    rec->status.store(NO_UPDATE_INFO);
    {
      MutexLock lock(app_lock());
      freeAppInfo(rec->offer);
      rec->offer = nullptr;
    }
    if (rc == UPGRADE_SKIPPED || rc == CONNECT_NO_NAME || rc == EXCHANGE_NOT_CONNECTED) {
      ZLOG(ZD_FUNCTION, 1, "check %s update fail, ret %d", name.c_str(), rc);
      *pass_failed = true;
    }
    return;
  }
  AppInfo* offer = dupAppInfo(scratch);
  bool not_newer;
  {
    MutexLock lock(app_lock());
    not_newer = isNotNewer(rec, scratch);
    ZLOG(ZD_FUNCTION, 7, "getRemoteAppInfo %d,%s,%lld,%s,%s(%s)", not_newer ? 1 : 0,
         scratch->app_name.value_or("").c_str(), static_cast<long long>(scratch->size),
         scratch->version_name.value_or("").c_str(), rec->version.value_or("").c_str(),
         scratch->version.value_or("").c_str());
    freeAppInfo(rec->offer);
    rec->offer = offer;
    if (not_newer && offer) offer->upgrade_requested.store(0);
  }
  rec->status.store(not_newer ? UP_TO_DATE : NEW_VERSION);
}

// Sleeps in ticks so that a stop is noticed quickly: 60 seconds are 600 sleeps of 100 ms, with the
// flag read before each.
void sleep_unless_stopped(std::atomic<int32_t>* stop, int seconds) {
  for (int i = 0; i < seconds * 10 && stop->load() != 1; ++i) usleep(kTickMs * 1000);
}

}  // namespace

void set_upgrade_hooks(const UpgradeHooks& hooks) { g_hooks = hooks; }

void checkAllAppVersion(std::atomic<int32_t>* check_now_flag) {
  AppInfo scratch;
  bool pass_failed = false;
  AppInfo* head = app_list_head();
  for (AppInfo* rec = head->next; rec != head; rec = rec->next) {
    if (!app_named(rec)) continue;
    const int32_t status = rec->status.load();
    switch (status) {
      case NEW_VERSION:
      case UP_TO_DATE:
      case NO_UPDATE_INFO:
      case DOWNLOAD_FAILED:
      case INSTALL_FAILED:
      case UPGRADED:
      case INSTALL_OTHER:
      case NO_SIGNATURE:
      case BAD_SIGNATURE:
        if (status != NEW_VERSION && status != UP_TO_DATE && status != NO_UPDATE_INFO) {
          MutexLock lock(app_lock());
          if (rec->offer) rec->offer->upgrade_requested.store(0);
        }
        start_requested_download(rec);
        if (rec->status.load() != DOWNLOADING && check_now_flag->load() != 0) query_record(rec, &scratch, &pass_failed);
        break;
      case DOWNLOADED: {
        int32_t idle = 0;
        if (install_busy.compare_exchange_strong(idle, 1)) {
          rec->install_active.store(1);
          if (pthread_create(&rec->install_thread, nullptr, upgrade_process, rec) != 0) {
            rec->install_active.store(0);
            install_busy.store(0);
          }
        }
        break;
      }
      case INSTALLED:
        rec->status.store(UPGRADED);
        if (*rec->app_name == "vantord" || *rec->app_name == "ferncore")
          g_hooks.restart_self();
        else
          g_hooks.restart_program(rec->app_name->c_str());
        break;
      default:
        break;
    }
  }
  check_now_flag->store(0);
}

void* upgrade_run(void* stop_flag) {
  auto* stop = static_cast<std::atomic<int32_t>*>(stop_flag);
  if (settings_get(&DaemonSettings::api_server).empty())
    zd_log_error("upgrade_run", __LINE__, "cann't get api server address");
  ZLOG(ZD_FUNCTION, 1, "upgrade thread start %d", static_cast<int>(getpid()));
  {
    MutexLock lock(upgrade_connection_mutex);
    https_conn_init(held_upgrade_connection());
  }
  check_now.store(1);
  bool interrupted_told = false;
  int64_t t0 = g_hooks.now();
  while (stop->load() != 1) {
    usleep(kTickMs * 1000);
    const int64_t now = g_hooks.now();
    const int64_t d = now - t0;
    if (d > settings_get_int(&DaemonSettings::checkcycle) || d < -kClockBackSlack) {
      check_now.store(1);
      t0 = now;
    }
    if (settings_get(&DaemonSettings::product_type).empty()) {
      read_product_info();
      bool ok =
          !settings_get(&DaemonSettings::product_type).empty() && upgrade_connection_event("report_cloudserver") == 0;
      if (!ok) {
        zd_log_msg("get product type failed, will try again after one minute");
        sleep_unless_stopped(stop, kProductRetrySeconds);
      }
    } else if (g_activation_status.load() == 0) {
      // An install a cut interrupted is told before the first check can start it again.
      if (!interrupted_told) {
        report_interrupted_install();
        interrupted_told = true;
      }
      checkAllAppVersion(&check_now);
    }
  }
  return reinterpret_cast<void*>(1);
}
