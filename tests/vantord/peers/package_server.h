// SPDX-License-Identifier: MIT
// Plug-in packages served by nginx over HTTP (127.0.0.1:8080) and HTTPS (127.0.0.1:8443) in the
// test's own network namespace, from DIR/www, with a certificate of the test CA for `host`.
// Every location is a plain file; /slow/ is served at 4 KiB/s (for stopping a download).
#pragma once
#include <string>

#include "peers.h"
#include "vantord/test_support.h"

class PackageServer {
 public:
  static constexpr int kHttpPort = 8080;
  static constexpr int kHttpsPort = 8443;

  bool start(const std::string& dir, TestPki* pki, const std::string& host) {
    www_ = dir + "/www";
    make_dirs(www_ + "/slow");
    std::string cert, key;
    if (!pki->issue(host, &cert, &key)) return false;
    std::string body = "listen 127.0.0.1:" + std::to_string(kHttpPort) +
                       ";\nlisten 127.0.0.1:" + std::to_string(kHttpsPort) + " ssl;\nserver_name " + host +
                       ";\nssl_certificate " + cert + ";\nssl_certificate_key " + key + ";\nroot " + www_ +
                       ";\nlocation /slow/ { limit_rate 4k; }\n";
    return nginx_.start(dir, body) && wait_tcp_port(kHttpPort) && wait_tcp_port(kHttpsPort);
  }
  // Where a package named `name` is placed to be served as /NAME.
  std::string file(const std::string& name) const { return www_ + "/" + name; }
  std::string access_log() const { return nginx_.access_log(); }

 private:
  std::string www_;
  Nginx nginx_;
};
