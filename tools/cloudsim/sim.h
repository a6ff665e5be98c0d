// SPDX-License-Identifier: MIT
// cloudsim's process-wide parts: its options, its state and the keys it checks signatures with.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "sim_keys.h"
#include "sim_state.h"

struct CertSpec {
  std::string host, cert, key;
};

struct SimOptions {
  std::string state_dir;
  std::vector<std::string> listen;
  int port = 443;
  std::string keys_file;
  std::vector<CertSpec> certs;
  std::string api_host, accounts_host, pbx_host;
  std::string log_file;     // default STATE/requests.jsonl
  std::string faults_file;  // default STATE/faults.json
  int idle_close_ms = 0;    // close connections idle this long after a reply (0: never)
  int pbx_scan_after = 1;   // status checks of a QR activation answered "not scanned yet"
  int pbx_extensions = 5;   // extensions made up for a new hosted-PBX account
  int time_window = 600;    // seconds a request timestamp may differ from the clock
  std::vector<std::pair<std::string, std::string>> accounts;           // user, password
  std::vector<std::pair<std::string, std::string>> activation_tokens;  // token, user
  std::vector<std::string> pbx_vcodes;
};

struct Sim {
  SimOptions opt;
  SimState state;
  SimKeys keys;
};

extern Sim g_sim;
