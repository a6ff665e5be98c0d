// SPDX-License-Identifier: MIT
#include "cloudsim_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "vantord/cloud/lifecycle.h"
#include "vantord/core/settings/keys.h"
#include "vantord/device/identity.h"
#include "vantord/digest/encoding.h"
#include "vantord/http/dns.h"
#include "vantord/http/request_loop.h"
#include "vantord/test_support.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Written beside the target and renamed, so cloudsim never reads half a file.
void replace(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  std::rename(tmp.c_str(), path.c_str());
}

// `dir`, made, with `sub` appended.
std::string made(const std::string& dir, const char* sub) {
  mkdir(dir.c_str(), 0700);
  return dir + sub;
}

}  // namespace

CloudPeer::CloudPeer(std::string dir) : dir_(std::move(dir)), sim_dir_(dir_ + "/sim"), pki_(made(dir_, "/pki")) {}

bool CloudPeer::start(const std::vector<std::string>& args, const std::string& state) {
  if (!pki_.ok()) return false;
  for (const char* host : {kApiHost, kAccountsHost, kPbxHost}) {
    std::string cert, key;
    if (!pki_.issue(host, &cert, &key)) return false;
    cert_args_.insert(cert_args_.end(), {"--cert", std::string(host) + "=" + cert + "," + key});
  }
  pki_.trust();
  mkdir((dir_ + "/dns").c_str(), 0700);
  mkdir(sim_dir_.c_str(), 0700);
  if (!state.empty()) replace(sim_dir_ + "/state.json", state);
  std::vector<std::string> records;
  for (const char* host : {kApiHost, kAccountsHost, kPbxHost})
    records.push_back(std::string("--host-record=") + host + ",127.0.0.1");
  return dns_.start(dir_ + "/dns", "127.0.0.1", records) && start_sim(args);
}

bool CloudPeer::start_sim(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
#ifdef VT_PEER_EMULATOR
  argv.push_back(VT_PEER_EMULATOR);
#endif
  argv.insert(argv.end(), {VT_CLOUDSIM, "--state", sim_dir_, "--listen", "127.0.0.1", "--keys", VT_CLOUDSIM_KEYS,
                           "--api-host", kApiHost, "--accounts-host", kAccountsHost, "--pbx-host", kPbxHost});
  argv.insert(argv.end(), cert_args_.begin(), cert_args_.end());
  argv.insert(argv.end(), args.begin(), args.end());
  std::string line;
  return sim_.start(argv, &line) && line.rfind("cloudsim listening", 0) == 0;
}

bool CloudPeer::restart(const std::vector<std::string>& args) {
  sim_.stop();
  return start_sim(args);
}

void CloudPeer::set_faults(const std::string& json) const {
  if (json.empty())
    unlink((sim_dir_ + "/faults.json").c_str());
  else
    replace(sim_dir_ + "/faults.json", json);
}

std::vector<JsonPtr> CloudPeer::requests() const {
  std::vector<JsonPtr> out;
  std::istringstream in(slurp(sim_dir_ + "/requests.jsonl"));
  std::string line;
  while (std::getline(in, line))
    if (json_object* o = json_tokener_parse(line.c_str())) out.emplace_back(o);
  return out;
}

int CloudPeer::count(const std::string& route) const {
  int n = 0;
  for (const auto& r : requests()) n += jstr(r.get(), {"route"}) == route;
  return n;
}

JsonPtr CloudPeer::last(const std::string& route) const {
  JsonPtr found;
  for (auto& r : requests())
    if (jstr(r.get(), {"route"}) == route) found = std::move(r);
  return found;
}

JsonPtr CloudPeer::state() const { return JsonPtr(json_tokener_parse(slurp(sim_dir_ + "/state.json").c_str())); }

std::string jstr(json_object* o, std::initializer_list<const char*> path) {
  for (const char* name : path) {
    json_object* v = nullptr;
    if (o == nullptr || !json_object_object_get_ex(o, name, &v)) return "";
    o = v;
  }
  if (o == nullptr) return "";
  return json_object_is_type(o, json_type_string) ? json_object_get_string(o)
                                                  : json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
}

std::string test_flash_image(const std::string& device_id) {
  std::string flash = std::string("ethaddr=") + kTestMac;
  flash.resize(1024, '\0');
  if (!device_id.empty()) flash += "device_id=" + device_id;
  flash.resize(2048, '\0');
  return flash;
}

bool prepare_cloud_client(const std::string& root) {
  if (!prepare_http_client(root)) return false;
  set_internal_dns("127.0.0.1", "", "");
  persistent_connections_init();
  build_needs_escape();
  identity_set_flash_wait(1);
  if (keys_load(demo_key_file().c_str()) != 6) return false;
  for (const char* d : {"/dev", "/proc", "/tmp/web", "/var/log/versions"}) make_dirs(root + d);
  write_file(root + "/dev/rkflash0p4", test_flash_image());
  write_file(root + "/proc/uptime", "12345.67 54321.00\n");

  settings_set_owned(&DaemonSettings::pending_upgrade_report, "");
  settings_set_owned(&DaemonSettings::brisvane_sipuser, "");
  settings_set_owned(&DaemonSettings::brisvane_sipserver, "");
  *SettingsLock().get() = DaemonSettings{};
  settings_set_int(&DaemonSettings::conn_timeout, 5);
  settings_set(&DaemonSettings::api_server, CloudPeer::kApiHost);
  settings_set(&DaemonSettings::accounts_server, CloudPeer::kAccountsHost);
  settings_set(&DaemonSettings::brisvane_server, CloudPeer::kPbxHost);
  settings_set(&DaemonSettings::cloudserver, "off");
  settings_set(&DaemonSettings::device_id, kPlaceholderDeviceId);
  settings_set(&DaemonSettings::platform, kPlatform);
  settings_set(&DaemonSettings::product_type, "KX520");
  settings_set(&DaemonSettings::product_version, "3.4.1");
  settings_set(&DaemonSettings::brisvane_service, "on");
  g_activation_status.store(0);
  return true;
}
