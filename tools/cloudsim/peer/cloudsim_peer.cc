#include "cloudsim_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// A file that is missing gives "", so requests() is empty before the log exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Written beside the target and renamed, so cloudsim never reads half a file.
void replace(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the rename.
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

CloudPeer::CloudPeer(std::string dir) : dir_(std::move(dir)), sim_dir_(dir_ + "/sim"), pki_(dir_ + "/pki") {}

bool CloudPeer::start(const std::vector<std::string>& args, const std::string& state) {
  if (!pki_.ok()) return false;
  for (const char* host : {kApiHost, kAccountsHost, kPbxHost}) {
    std::string cert, key;
    if (!pki_.issue(host, &cert, &key)) return false;
    // Kept as a member so that restart() can pass the same certificates again.
    cert_args_.insert(cert_args_.end(), {"--cert", std::string(host) + "=" + cert + "," + key});
  }
  pki_.trust();
  mkdir((dir_ + "/dns").c_str(), 0700);
  mkdir(sim_dir_.c_str(), 0700);
  // Written before cloudsim starts, as start_sim() runs it on this directory.
  if (!state.empty()) replace(sim_dir_ + "/state.json", state);
  std::vector<std::string> records;
  for (const char* host : {kApiHost, kAccountsHost, kPbxHost})
    records.push_back(std::string("--host-record=") + host + ",127.0.0.1");
  return dns_.start(dir_ + "/dns", "127.0.0.1", records) && start_sim(args);
}

bool CloudPeer::start_sim(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
#ifdef VT_PEER_EMULATOR
  // The emulator becomes the program that is run and cloudsim its first argument.
  argv.push_back(VT_PEER_EMULATOR);
#endif
  argv.insert(argv.end(), {VT_CLOUDSIM, "--state", sim_dir_, "--listen", "127.0.0.1", "--keys", VT_CLOUDSIM_KEYS,
                           "--api-host", kApiHost, "--accounts-host", kAccountsHost, "--pbx-host", kPbxHost});
  argv.insert(argv.end(), cert_args_.begin(), cert_args_.end());
  argv.insert(argv.end(), args.begin(), args.end());
  std::string line;
  // rfind() at position 0 is a prefix test: any other line means that cloudsim did not come up.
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

std::vector<JsonHolder> CloudPeer::requests() const {
  std::vector<JsonHolder> out;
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

JsonHolder CloudPeer::last(const std::string& route) const {
  JsonHolder found;
  for (auto& r : requests())
    if (jstr(r.get(), {"route"}) == route) found = std::move(r);
  return found;
}

JsonHolder CloudPeer::state() const { return JsonHolder(json_tokener_parse(slurp(sim_dir_ + "/state.json").c_str())); }

std::string jstr(json_object* o, std::initializer_list<const char*> path) {
  for (const char* name : path) {
    json_object* v = nullptr;
    if (o == nullptr || !json_object_object_get_ex(o, name, &v)) return "";
    o = v;
  }
  if (o == nullptr) return "";
  return json_object_is_type(o, json_type_string) ? json_object_get_string(o) : json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
}
