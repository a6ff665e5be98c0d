// SPDX-License-Identifier: MIT
// Every absolute path the daemon touches, built once at start from a root directory:
// "/" by default, or the value of VANTORD_ROOT (tests, the demo and staging run in a root of their own).
#pragma once
#include <string>
#include <string_view>

struct Paths {
  std::string root;             // the root without a trailing "/" ("" for "/")
  std::string self_exe;         // /var/run/vantord: the daemon restarts itself from here
  std::string pid_file;         // /var/run/vantord.pid
  std::string ctl_socket;       // /var/run/vantord_ctl
  std::string status_socket;    // /tmp/vantordGetStatus_ctl
  std::string nimbard_ctl;      // /var/run/nimbard_ctl
  std::string nimbard_bin;      // /var/run/nimbard
  std::string keldrin_bin;      // /var/run/keldrin
  std::string config_dir;       // /var/config/cloud
  std::string settings_ini;     // /var/config/cloud/vantord.ini
  std::string nimbard_ini;      // /var/config/cloud/nimbard.ini
  std::string key_file;         // /var/config/cloud/vantord_keys.ini
  std::string version_list;     // /var/config/cloud/cloud_plugin_version.json
  std::string sip_config;       // /var/config/cloud/sip.config
  std::string update_ini;       // /var/tmp/cloud_upgrade.ini
  std::string debug_log;        // /var/log/plugin_debug.log
  std::string err_log;          // /var/log/plugin_err.log
  std::string msg_log;          // /var/log/plugin_msg.log
  std::string version_file;     // /var/log/version
  std::string versions_dir;     // /var/log/versions
  std::string hosts;            // /etc/hosts
  std::string flash;            // /dev/rkflash0p4
  std::string proc_uptime;      // /proc/uptime
  std::string proc_meminfo;     // /proc/meminfo
  std::string install_script;   // /var/run/cloud_install.sh
  std::string install_record;   // /var/config/cloud/cloud_install.pending
  std::string dl_dir;           // /tmp/dl_cloud
  std::string up_dir;           // /tmp/up_cloud
  std::string up_stat;          // /tmp/up_cloud/up_stat
  std::string up_msg;           // /tmp/up_cloud/up_msg
  std::string brisvane_status;  // /tmp/brisvanesip.status
  std::string qr_png;           // /tmp/web/bvkkxqr.png
  std::string tmp_dir;          // /tmp
};

// Builds the table from `root`; with nullptr the root is $VANTORD_ROOT, or "/" when unset or empty.
const Paths& paths_init(const char* root = nullptr);

// The table built by the last paths_init (built from the environment on first use).
const Paths& paths();

// An absolute system path placed under the root: under_root("/var/run/x") = ROOT + "/var/run/x".
std::string under_root(std::string_view abs_path);
