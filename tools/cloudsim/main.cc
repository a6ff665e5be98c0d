// SPDX-License-Identifier: MIT
// cloudsim: the device-management cloud, its accounts server and the hosted PBX cloud as one
// program, for the daemon's tests and the demo. See --help.
#include <getopt.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "faults.h"
#include "request_log.h"
#include "server.h"
#include "services.h"
#include "sim.h"

// Options, keys and persistent state in one process-wide object. main fills it in that order
// before server_start, and the request handlers read and change the state through it.
Sim g_sim;

namespace {

const char kHelp[] =
    "usage: cloudsim --state DIR --listen ADDR [--listen ADDR ...] --keys FILE\n"
    "                --cert HOST=CERT,KEY [--cert ...] [options]\n"
    "\n"
    "Serves the device-management API, the accounts server and the hosted PBX cloud over HTTPS\n"
    "on ADDR:PORT. Requests are told apart by their Host header; the certificate is chosen by\n"
    "the name the client asks for (SNI). Signatures and credentials are checked with the key\n"
    "file that the daemon uses (device_sign_key, oauth_client_id, oauth_client_secret).\n"
    "\n"
    "  --state DIR            state directory: DIR/state.json (devices, bindings, tokens,\n"
    "                         accounts, hosted-PBX records, upgrade offers; read at start,\n"
    "                         rewritten after every change), DIR/requests.jsonl (one JSON line\n"
    "                         per request received), DIR/faults.json (misbehaviour rules, read\n"
    "                         again whenever it changes)\n"
    "  --listen ADDR          IPv4 address to listen on (repeatable)\n"
    "  --port N               TCP port (443; 0 picks a free one)\n"
    "  --keys FILE            the key file (section [Keys])\n"
    "  --cert HOST=CERT,KEY   certificate chain and key for HOST (repeatable; the first one also\n"
    "                         serves clients that send no name). tools/cloudsim/make_certs.sh\n"
    "                         makes a test CA and these files with the openssl command\n"
    "  --api-host NAME        host name of the device-management API (" VT_DEFAULT_API_SERVER
    ")\n"
    "  --accounts-host NAME   host name of the accounts server (" VT_DEFAULT_ACCOUNTS_SERVER
    ")\n"
    "  --pbx-host NAME        host name of the hosted PBX cloud (" VT_DEFAULT_BRISVANE_SERVER
    ")\n"
    "  --log FILE             request log instead of DIR/requests.jsonl\n"
    "  --faults FILE          fault rules instead of DIR/faults.json\n"
    "  --idle-close-ms N      close a kept-alive connection idle for N ms (the client then finds\n"
    "                         it in CLOSE_WAIT); SIGUSR1 closes every idle connection at once\n"
    "  --account USER=PASS    an account for the OAuth2 password grant (repeatable)\n"
    "  --activation-token T=USER  an activation token that binds devices to USER (repeatable)\n"
    "  --pbx-vcode CODE       a hosted-PBX verification code, good for one activation (repeatable)\n"
    "  --pbx-scan-after N     status checks of a QR activation answered 4003 (not scanned yet)\n"
    "                         before it succeeds (1)\n"
    "  --pbx-extensions N     extensions of the hosted-PBX account when the state has none (5)\n"
    "  --time-window S        seconds a request timestamp may be off (600)\n"
    "  --help                 this text\n"
    "\n"
    "Fault rules (DIR/faults.json): {\"faults\":[RULE,...]}. A RULE names a \"route\" (or \"*\"),\n"
    "how many \"times\" it applies (all when absent) and what to do instead of the normal answer:\n"
    "\"code\":N (and \"message\") answer that cloud code, \"body\":TEXT answer this body, \"status\":N,\n"
    "\"header\":LINE or [LINE,...], \"redirect\":URL (302), \"delay_ms\":N, \"split\":N with\n"
    "\"pause_ms\":M, \"long\":N (pad the answer to N bytes), \"no_length\":true, \"close_after\":true,\n"
    "\"transport\": \"stall\" | \"reset\" | \"close\" | \"garbage\" | \"notjson\" | \"partial\".\n"
    "The route \"handshake\" stands for the TLS handshake of a new connection: \"transport\":\n"
    "\"trickle\" writes it one byte every \"pause_ms\" ms (2000).\n"
    "\n"
    "Routes: devinfo, activate, metrics, device_update, bind, unbind, authcode_create,\n"
    "authcode_get, authcode_delete, upgrade_apps (API host); oauth_token (accounts host);\n"
    "pbx_qr, pbx_qr_status, pbx_activate, pbx_config, pbx_status, pbx_extensions (PBX host).\n"
    "\n"
    "Once listening it prints \"cloudsim listening ADDR:PORT ...\" on standard output.\n"
    "tools/cloudsim/start_cloud.sh starts it for a demo, with certificates and dnsmasq.\n";

// Splits at the first sep, so "bob=a=b" gives "bob" and "a=b". An empty left part is refused,
// while an empty right part is accepted.
bool split_pair(const char* text, char sep, std::string* a, std::string* b) {
  const char* p = std::strchr(text, sep);
  if (p == nullptr || p == text) return false;
  *a = std::string(text, static_cast<size_t>(p - text));
  *b = p + 1;
  return true;
}

// Returns the exit status for main to pass on: 2 for a wrong command line, against 1 for a start
// that fails later.
int usage_error(const char* what) {
  std::fprintf(stderr, "cloudsim: %s (see --help)\n", what);
  return 2;
}

// Merges the command line into the loaded state. What an option names is written over the stored
// value; the PBX defaults only fill gaps, so values already in the state survive a restart.
void seed_state() {
  SimState& st = g_sim.state;
  for (const auto& [user, pass] : g_sim.opt.accounts) {
    // json_child returns the stored account when there is one, so its other members are kept.
    json_object* a = json_child(st.section("accounts"), user.c_str());
    json_set_string(a, "password", pass);
    // The password follows the command line at each start, but an existing user_id stays, so the
    // same user keeps one identity across restarts.
    if (json_str(a, "user_id").empty()) json_set_string(a, "user_id", "u-" + random_hex(8));
  }
  for (const auto& [token, user] : g_sim.opt.activation_tokens)
    json_set_string(st.section("activation_tokens"), token.c_str(), user);
  // Activation looks only for the presence of a code and deletes it on use. A code named again at
  // the next start is therefore good for one more activation.
  json_object* pbx = st.section("pbx");
  for (const auto& code : g_sim.opt.pbx_vcodes)
    json_set(json_child(pbx, "vcodes"), code.c_str(), json_object_new_boolean(1));
  if (json_get(pbx, "join_prefix") == nullptr) json_set_string(pbx, "join_prefix", "8");
  // Only a missing list is filled in. An empty one that is already stored stays empty.
  if (json_get(pbx, "extensions") == nullptr) {
    json_object* list = json_object_new_array();
    for (int i = 0; i < g_sim.opt.pbx_extensions; ++i) {
      json_object* x = json_object_new_object();
      // With pbx_extensions at 3 the numbers are 8001, 8002 and 8003.
      std::string number = std::to_string(8001 + i);
      json_set_string(x, "number", number);
      json_set_string(x, "name", "Extension " + number);
      // The array takes over the reference to x, so x is not released here.
      json_object_array_add(list, x);
    }
    json_set(pbx, "extensions", list);
  }
  save_state();
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions& o = g_sim.opt;
  o.api_host = VT_DEFAULT_API_SERVER;
  o.accounts_host = VT_DEFAULT_ACCOUNTS_SERVER;
  o.pbx_host = VT_DEFAULT_BRISVANE_SERVER;
  enum {
    kState = 256,
    kListen,
    kPort,
    kKeys,
    kCert,
    kApiHost,
    kAccountsHost,
    kPbxHost,
    kLog,
    kFaults,
    kIdleClose,
    kAccount,
    kActivationToken,
    kVcode,
    kScanAfter,
    kExtensions,
    kTimeWindow,
    kHelpOpt
  };
  static const struct option longopts[] = {
      {"state", required_argument, nullptr, kState},
      {"listen", required_argument, nullptr, kListen},
      {"port", required_argument, nullptr, kPort},
      {"keys", required_argument, nullptr, kKeys},
      {"cert", required_argument, nullptr, kCert},
      {"api-host", required_argument, nullptr, kApiHost},
      {"accounts-host", required_argument, nullptr, kAccountsHost},
      {"pbx-host", required_argument, nullptr, kPbxHost},
      {"log", required_argument, nullptr, kLog},
      {"faults", required_argument, nullptr, kFaults},
      {"idle-close-ms", required_argument, nullptr, kIdleClose},
      {"account", required_argument, nullptr, kAccount},
      {"activation-token", required_argument, nullptr, kActivationToken},
      {"pbx-vcode", required_argument, nullptr, kVcode},
      {"pbx-scan-after", required_argument, nullptr, kScanAfter},
      {"pbx-extensions", required_argument, nullptr, kExtensions},
      {"time-window", required_argument, nullptr, kTimeWindow},
      {"help", no_argument, nullptr, kHelpOpt},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    std::string a, b;
    switch (c) {
      case kState:
        o.state_dir = optarg;
        break;
      case kListen:
        o.listen.push_back(optarg);
        break;
      case kPort:
        o.port = std::atoi(optarg);
        break;
      case kKeys:
        o.keys_file = optarg;
        break;
      case kCert: {
        std::string files;
        size_t comma;
        if (!split_pair(optarg, '=', &a, &files) || (comma = files.find(',')) == std::string::npos)
          return usage_error("--cert takes HOST=CERT,KEY");
        o.certs.push_back({a, files.substr(0, comma), files.substr(comma + 1)});
        break;
      }
      case kApiHost:
        o.api_host = optarg;
        break;
      case kAccountsHost:
        o.accounts_host = optarg;
        break;
      case kPbxHost:
        o.pbx_host = optarg;
        break;
      case kLog:
        o.log_file = optarg;
        break;
      case kFaults:
        o.faults_file = optarg;
        break;
      case kIdleClose:
        o.idle_close_ms = std::atoi(optarg);
        break;
      case kAccount:
        if (!split_pair(optarg, '=', &a, &b)) return usage_error("--account takes USER=PASSWORD");
        o.accounts.emplace_back(a, b);
        break;
      case kActivationToken:
        if (!split_pair(optarg, '=', &a, &b)) return usage_error("--activation-token takes TOKEN=USER");
        o.activation_tokens.emplace_back(a, b);
        break;
      case kVcode:
        o.pbx_vcodes.push_back(optarg);
        break;
      case kScanAfter:
        o.pbx_scan_after = std::atoi(optarg);
        break;
      case kExtensions:
        o.pbx_extensions = std::atoi(optarg);
        break;
      case kTimeWindow:
        o.time_window = std::atoi(optarg);
        break;
      case kHelpOpt:
        std::fputs(kHelp, stdout);
        return 0;
      default:
        return usage_error("unknown option");
    }
  }
  if (optind < argc) return usage_error("unexpected argument");
  if (o.state_dir.empty() || o.listen.empty() || o.keys_file.empty() || o.certs.empty())
    return usage_error("--state, --listen, --keys and --cert are needed");
  mkdir(o.state_dir.c_str(), 0700);
  if (o.log_file.empty()) o.log_file = o.state_dir + "/requests.jsonl";
  if (o.faults_file.empty()) o.faults_file = o.state_dir + "/faults.json";

  if (!g_sim.keys.load(o.keys_file) || g_sim.keys.get("device_sign_key").empty()) {
    std::fprintf(stderr, "cloudsim: %s: no readable key file with a device_sign_key\n", o.keys_file.c_str());
    return 1;
  }
  if (!g_sim.state.load(o.state_dir)) {
    std::fprintf(stderr, "cloudsim: %s/state.json is not a JSON object\n", o.state_dir.c_str());
    return 1;
  }
  seed_state();
  RequestLog log;
  if (!log.open(o.log_file)) {
    std::fprintf(stderr, "cloudsim: cannot open %s\n", o.log_file.c_str());
    return 1;
  }
  FaultTable faults;
  faults.set_file(o.faults_file);

  OPENSSL_init_ssl(0, nullptr);
  std::string why;
  if (!server_start(&why)) {
    std::fprintf(stderr, "cloudsim: %s\n", why.c_str());
    return 1;
  }
  std::printf("cloudsim listening %s\n", server_addresses().c_str());
  std::fflush(stdout);
  server_run(&faults, &log);
  std::fflush(nullptr);
  _exit(0);
}
