// SPDX-License-Identifier: MIT
// Benchmark of the HTTP client, in a network namespace of its own with loopback peers:
// the internal download (get_file) against wget on the same 64 MiB file from the same nginx,
// over HTTP and HTTPS, runs interleaved; and one API exchange on a kept-open connection against
// one on a fresh connection, rounds of each in turn. Prints Markdown (medians with the lowest and
// highest of the runs).
//   http_bench [runs]   (at least 5)
#include <json-c/json.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "peers.h"
#include "spread.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/http/connection.h"
#include "vantord/http/download.h"
#include "vantord/http/request.h"
#include "vantord/http/request_loop.h"
#include "vantord/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr size_t kFileSize = 64u << 20;

}  // namespace

int main(int argc, char** argv) {
  int runs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
  std::string why;
  if (!enter_private_netns(&why)) {
    std::printf("(skipped: %s)\n", why.c_str());
    return 0;
  }
  zd_log_set_output(LOG_NONE);
  ssl_library_init();
  settings_set_int(&DaemonSettings::conn_timeout, 15);
  TempRoot root;
  TestPki pki(root.at("/pki"));
  std::string cert, key;
  if (!pki.ok() || !pki.issue("localhost", &cert, &key)) {
    std::fprintf(stderr, "http_bench: cannot make the test certificates\n");
    return 1;
  }
  pki.trust();

  std::string www = root.at("/nginx/www");
  make_dirs(www);
  {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    FILE* f = std::fopen((www + "/big.bin").c_str(), "w");
    for (size_t n = 0; n < kFileSize; n += block.size()) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  Nginx nginx;
  if (!nginx.start(root.at("/nginx"), "listen 127.0.0.1:8080;\nlisten 127.0.0.1:8443 ssl;\nssl_certificate " + cert +
                                          ";\nssl_certificate_key " + key + ";\nroot " + www + ";\n") ||
      !wait_tcp_port(8080) || !wait_tcp_port(8443)) {
    std::fprintf(stderr, "http_bench: nginx did not start\n");
    return 1;
  }

  std::printf(
      "64 MiB file from nginx on loopback; median (lowest–highest) of %d interleaved runs each; a ratio is of "
      "one round.\n\n",
      runs);
  std::printf("| transfer | get_file MB/s | wget MB/s | get_file / wget |\n|---|---|---|---|\n");
  const std::string out = root.at("/out.bin");
  for (const char* url : {"http://localhost:8080/big.bin", "https://localhost:8443/big.bin"}) {
    std::vector<double> own, wget;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      int rc = get_file(url, out.c_str());
      double t = seconds_since(t0);
      if (rc != 0 || read_file(out).size() != kFileSize) {
        std::fprintf(stderr, "http_bench: get_file %s failed (%d)\n", url, rc);
        return 1;
      }
      own.push_back(kFileSize / t / 1e6);
      unlink(out.c_str());
      t0 = Clock::now();
      bool ok = run_program({"wget", "-q", "--ca-certificate=" + pki.ca_cert(), "-O", out, url});
      t = seconds_since(t0);
      if (!ok) {
        std::fprintf(stderr, "http_bench: wget %s failed\n", url);
        return 1;
      }
      wget.push_back(kFileSize / t / 1e6);
      unlink(out.c_str());
    }
    std::printf("| %s | %s | %s | %s |\n", url[4] == 's' ? "HTTPS" : "HTTP", bench::spread(own, 0).c_str(),
                bench::spread(wget, 0).c_str(), bench::spread(bench::ratios(own, wget), 2).c_str());
  }

  // One API exchange: a kept-open connection against a fresh one (connect, handshake, close).
  TestServer server;
  if (!server.start(root.at("/api.log"), {"--cert", cert, "--key", key, "--body", "{\"code\":0,\"message\":\"ok\"}"})) {
    std::fprintf(stderr, "http_bench: test server did not start\n");
    return 1;
  }
  const std::string host = "localhost:" + std::to_string(server.port());
  const char* req = "GET /v1/devices/d HTTP/1.1\nHost: localhost\nConnection: keep-alive\r\n\r\n";
  // Rounds of 20 exchanges on the kept-open connection and 10 on fresh ones, in turn; each round
  // gives the mean of each.
  constexpr int kKept = 20, kFresh = 10;
  std::vector<double> kept, fresh;
  HttpsConnection conn;
  auto exchange = [&](HttpsConnection* c) {
    json_object* json = nullptr;
    int rc = new_https_request_2(c, host.c_str(), req, nullptr, &json);
    json_object_put(json);
    return rc == 0;
  };
  if (!exchange(&conn)) return 1;  // opens the kept connection
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < kKept; ++i)
      if (!exchange(&conn)) return 1;
    kept.push_back(seconds_since(t0) * 1e6 / kKept);
    t0 = Clock::now();
    for (int i = 0; i < kFresh; ++i) {
      HttpsConnection c;
      bool ok = exchange(&c);
      close_https(&c);
      if (!ok) return 1;
    }
    fresh.push_back(seconds_since(t0) * 1e6 / kFresh);
  }
  close_https(&conn);
  std::printf(
      "\nOne API exchange with the TLS test server: %d rounds of %d on a kept-open connection and %d on fresh "
      "ones in turn; median (lowest–highest) of the rounds' means:\n\n",
      runs, kKept, kFresh);
  std::printf("| connection | µs per exchange |\n|---|---|\n");
  std::printf("| kept open | %s |\n| fresh (connect + handshake + close) | %s |\n", bench::spread(kept, 0).c_str(),
              bench::spread(fresh, 0).c_str());
  return 0;
}
