// SPDX-License-Identifier: MIT
#include "vantord/core/paths.h"

#include <cstdlib>
#include <mutex>

namespace {

Paths g_paths;
std::once_flag g_default_once;
bool g_built = false;

void build(Paths& p, std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  p.root = root;
  auto at = [&](const char* abs) { return root + abs; };
  p.self_exe = at("/var/run/vantord");
  p.pid_file = at("/var/run/vantord.pid");
  p.ctl_socket = at("/var/run/vantord_ctl");
  p.status_socket = at("/tmp/vantordGetStatus_ctl");
  p.nimbard_ctl = at("/var/run/nimbard_ctl");
  p.nimbard_bin = at("/var/run/nimbard");
  p.keldrin_bin = at("/var/run/keldrin");
  p.config_dir = at("/var/config/cloud");
  p.settings_ini = at("/var/config/cloud/vantord.ini");
  p.nimbard_ini = at("/var/config/cloud/nimbard.ini");
  p.key_file = at("/var/config/cloud/vantord_keys.ini");
  p.version_list = at("/var/config/cloud/cloud_plugin_version.json");
  p.sip_config = at("/var/config/cloud/sip.config");
  p.update_ini = at("/var/tmp/cloud_upgrade.ini");
  p.debug_log = at("/var/log/plugin_debug.log");
  p.err_log = at("/var/log/plugin_err.log");
  p.msg_log = at("/var/log/plugin_msg.log");
  p.version_file = at("/var/log/version");
  p.versions_dir = at("/var/log/versions");
  p.hosts = at("/etc/hosts");
  p.flash = at("/dev/rkflash0p4");
  p.proc_uptime = at("/proc/uptime");
  p.proc_meminfo = at("/proc/meminfo");
  p.install_script = at("/var/run/cloud_install.sh");
  p.install_record = at("/var/config/cloud/cloud_install.pending");
  p.dl_dir = at("/tmp/dl_cloud");
  p.up_dir = at("/tmp/up_cloud");
  p.up_stat = at("/tmp/up_cloud/up_stat");
  p.up_msg = at("/tmp/up_cloud/up_msg");
  p.brisvane_status = at("/tmp/brisvanesip.status");
  p.qr_png = at("/tmp/web/bvkkxqr.png");
  p.tmp_dir = at("/tmp");
}

}  // namespace

const Paths& paths_init(const char* root) {
  if (!root) {
    root = std::getenv("VANTORD_ROOT");
    if (!root) root = "";
  }
  // A repeated call assigns the strings in place: references from paths() see the new values, so
  // no other thread may be reading them meanwhile.
  build(g_paths, root);
  g_built = true;
  return g_paths;
}

const Paths& paths() {
  std::call_once(g_default_once, [] {
    // Calls paths_init and not paths(), which would re-enter the same call_once and deadlock.
    if (!g_built) paths_init(nullptr);
  });
  return g_paths;
}

std::string under_root(std::string_view abs_path) { return paths().root + std::string(abs_path); }
