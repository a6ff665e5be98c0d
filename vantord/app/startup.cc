// SPDX-License-Identifier: MIT
#include "vantord/app/startup.h"

#include <unistd.h>

#include <string>

#include "vantord/cloud/lifecycle.h"
#include "vantord/core/child_process.h"
#include "vantord/core/daemon.h"
#include "vantord/core/file_replace.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/keys.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/appsmgr/agents.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/device/control_socket.h"
#include "vantord/device/hosts_file.h"
#include "vantord/device/identity.h"
#include "vantord/http/connection.h"
#include "vantord/http/dns.h"
#include "vantord/http/request_loop.h"
#include "vantord/upgrade/install_script.h"
#include "vantord/upgrade/version_list.h"

namespace {

// The temporary copies that a kill or a power loss in the middle of a replacement left beside the
// files the daemon replaces (each a whole copy, on flash). No other process of the daemon runs yet.
void remove_leftover_copies() {
  const Paths& p = paths();
  for (const std::string& target : {p.settings_ini, p.nimbard_ini, p.version_list, p.sip_config, p.brisvane_status,
                                    p.qr_png, p.install_script, p.versions_dir + "/cloud", p.hosts}) {
    if (int n = remove_replacement_leftovers(target.c_str()); n > 0)
      ZLOG(ZD_FUNCTION, 1, "removed %d leftover temporary copies of %s", n, target.c_str());
  }
}

}  // namespace

// Why the order: logging comes first, at level 8 for every component, so that everything after
// it, the settings load included, is written down; the working levels follow once the settings
// name them. Leftover copies go before any file beside them is read. The control socket is bound
// before any companion program is started. The settings and keys come before everything that
// reads them, and the own version then replaces whatever the file said. The product information,
// the device id, the resolver's DNS servers and the persistent connections must all be in place
// before the first cloud request (the activation check); the install script, the search paths and
// the exported variables before the first program is started, which inherits them; the local
// version list and the normalised run mode before the companion programs are started by that run
// mode. The activation check and the pinned hosts lines come last, with everything else ready;
// the check is bounded as a whole, so that the Parameter Service that follows is not held back.
void vantord_init(int) {
  zd_log_init();
  zd_log_set_output(LOG_FILE);
  for (int c = ZD_SYSTEM; c <= ZD_SERVICE; ++c) zd_log_set_level(c, 8);

  zd_log(ZD_SYSTEM, 0, "pid", static_cast<int>(getpid()), "Version %s, %s", kVantordVersion, __DATE__);
  remove_leftover_copies();

  control_socket_open();

  {
    SettingsLock s;
    settings_load(s.get());
  }
  keys_load();

  settings_set(&DaemonSettings::version, kVantordVersion);

  read_product_info();
  load_device_id();

  set_internal_dns(settings_get(&DaemonSettings::dns1).c_str(), settings_get(&DaemonSettings::dns2).c_str(),
                   settings_get(&DaemonSettings::dns3).c_str());

  zd_log_apply_loglevel(settings_get_int(&DaemonSettings::loglevel));

  persistent_connections_init();
  install_script_startup();

  if (settings_get(&DaemonSettings::add_lib_path_env).empty())
    settings_set(&DaemonSettings::add_lib_path_env, "/var/lib");
  if (settings_get(&DaemonSettings::add_path_env).empty()) settings_set(&DaemonSettings::add_path_env, "/var/run");
  add_env("PATH", settings_get(&DaemonSettings::add_path_env).c_str());
  add_env("LD_LIBRARY_PATH", settings_get(&DaemonSettings::add_lib_path_env).c_str());

  const struct {
    const char* var;
    std::string value;
  } exports[] = {
      {"INTERNAL_DNS1", settings_get(&DaemonSettings::dns1)},
      {"INTERNAL_DNS2", settings_get(&DaemonSettings::dns2)},
      {"INTERNAL_DNS3", settings_get(&DaemonSettings::dns3)},
      {"INTERNAL_MSS", settings_get(&DaemonSettings::tcp_mss)},
  };
  for (const auto& e : exports)
    if (!e.value.empty()) daemon_setenv(e.var, e.value.c_str());

  loadLocalVersion();
  dumpLocalVersion();

  if (run_mode_is("disable")) {
    app_action("nimbard", "stop");
    zd_log_error("vantord_init", __LINE__, "cloud service is disabled, enter disabled mode");
    settings_set(&DaemonSettings::brisvane_server, "off");
  }
  if (!run_mode_is("on") && !run_mode_is("ums") && !run_mode_is("disable"))
    settings_set(&DaemonSettings::cloudserver, "off");

  agents_start_by_run_mode();
  if (!run_mode_is("ums")) {
    // The Parameter Service starts after this check: a slow or stalling cloud may hold it back by
    // one connection set-up's limit at most. A check cut short is repeated by the periodic duties.
    WaitBound bound(static_cast<int64_t>(connection_setup_seconds()) * 1000);
    g_activation_status.store(active_device());
  }
  setup_pinned_hosts();
}
