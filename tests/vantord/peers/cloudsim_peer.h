// SPDX-License-Identifier: MIT
// cloudsim as a peer of the cloud client's tests: a test CA with certificates for the three
// cloud host names, dnsmasq answering those names with 127.0.0.1 on 127.0.0.1:53, and cloudsim
// on 127.0.0.1:443, all inside the test's own network namespace (VT_REQUIRE_NETNS first).
#pragma once
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"
#include "vantord/cloud/reply.h"

class CloudPeer {
 public:
  static constexpr const char* kApiHost = "api.cloud.test";
  static constexpr const char* kAccountsHost = "accounts.cloud.test";
  static constexpr const char* kPbxHost = "pbx.cloud.test";

  // Everything goes below `dir`: pki/, dns/, sim/ (cloudsim's state directory).
  explicit CloudPeer(std::string dir);
  // Makes the certificates, trusts the CA (SSL_CERT_FILE), starts dnsmasq and cloudsim with the
  // extra cloudsim options; `state` (JSON text, may be empty) is cloudsim's state at start.
  bool start(const std::vector<std::string>& args = {}, const std::string& state = "");
  // Stops cloudsim and starts it again on the same state with these options.
  bool restart(const std::vector<std::string>& args = {});

  // Replaces the fault rules ({"faults":[...]}); "" removes them.
  void set_faults(const std::string& json) const;
  // The request log, a parsed line each, in order.
  std::vector<JsonPtr> requests() const;
  // How many requests of a route cloudsim received.
  int count(const std::string& route) const;
  // The last request of a route (nullptr when there is none).
  JsonPtr last(const std::string& route) const;
  // cloudsim's state file.
  JsonPtr state() const;
  const std::string& state_dir() const { return sim_dir_; }
  const std::string& ca_cert() const { return pki_.ca_cert(); }

 private:
  bool start_sim(const std::vector<std::string>& args);
  std::string dir_, sim_dir_;
  TestPki pki_;
  std::vector<std::string> cert_args_;
  Dnsmasq dns_;
  PeerProcess sim_;
};

// The cloud client's state for a test in `root` (a TempRoot path): the HTTP client prepared
// there (prepare_http_client), the own resolver pointed at dnsmasq on 127.0.0.1, the demo keys,
// a flash partition holding kTestMac, /proc/uptime, and fresh settings naming the three cloud
// hosts (run mode "off", device id "devid", the product fields), activation status 0.
constexpr const char* kTestMac = "00:1A:2B:3C:4D:5E";
constexpr const char* kTestMacText = "001A2B3C4D5E";
bool prepare_cloud_client(const std::string& root);
// The device's flash partition as the tests give it: kTestMac at its start and, when given, a
// device id at 1024; 2048 bytes.
std::string test_flash_image(const std::string& device_id = "");

// A member's string of a request log line or state object ("" when absent); nested members by
// a path of names.
std::string jstr(json_object* o, std::initializer_list<const char*> path);
