// SPDX-License-Identifier: MIT
// vantord: connects the appliance to its management cloud and keeps its cloud plug-ins current.
#include <pthread.h>
#include <unistd.h>

#include "vantord/app/startup.h"
#include "vantord/core/daemon.h"
#include "vantord/core/daemon_context.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/digest/encoding.h"
#include "vantord/http/connection.h"
#include "vantord/param/param_service.h"
#include "vantord/upgrade/upgrade_thread.h"

int main(int, char**) {
  g_ctx.mainPid = getpid();
  if (pid_file_lock() != 0) return -1;
  use_thread_stack_size();  // before the first thread (the signal thread)
  install_signal_handlers();
  ssl_library_init();
  build_needs_escape();
  vantord_init(0);

  void* stop = &g_ctx.stop_flag;
  pthread_t param_thread, upgrade_thread;
  if (pthread_create(&param_thread, nullptr, param_id, stop) != 0) {
    zd_log_error("main", __LINE__, "Create pthread error!");
    return -1;
  }
  if (!run_mode_is("ums") && !run_mode_is("disable")) {
    if (pthread_create(&upgrade_thread, nullptr, upgrade_run, stop) != 0) {
      zd_log_error("main", __LINE__, "Create upgrade_run pthread error!");
      return -1;
    }
    pthread_setname_np(upgrade_thread, "upgrade_run");
    pthread_detach(upgrade_thread);  // ends on the stop flag; never joined
  }
  pthread_setname_np(param_thread, "param_id");  // names for ps -T and top -H
  pthread_detach(param_thread);
  main_wait();
}
