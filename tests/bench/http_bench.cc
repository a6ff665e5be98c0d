// Benchmark of the HTTP client, in a network namespace of its own with loopback peers:
// the internal download (get_file) against wget on the same 64 MiB file from the same nginx,
// over HTTP and HTTPS, runs interleaved; and one API exchange on a kept-open connection against
// one on a fresh connection. Prints Markdown (medians).
//   http_bench [runs]
#include <unistd.h>

#include <json-c/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "peers.h"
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr size_t kFileSize = 64u << 20;

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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
  if (!nginx.start(root.at("/nginx"), "listen 127.0.0.1:8080;\nlisten 127.0.0.1:8443 ssl;\nssl_certificate " +
                                          cert + ";\nssl_certificate_key " + key + ";\nroot " + www + ";\n") ||
      !wait_tcp_port(8080) || !wait_tcp_port(8443)) {
    std::fprintf(stderr, "http_bench: nginx did not start\n");
    return 1;
  }

  std::printf("64 MiB file from nginx on loopback; median of %d interleaved runs each.\n\n", runs);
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
    double a = median(own), b = median(wget);
    std::printf("| %s | %.0f | %.0f | %.2f |\n", url[4] == 's' ? "HTTPS" : "HTTP", a, b, a / b);
  }

  // One API exchange: a kept-open connection against a fresh one (connect, handshake, close).
  TestServer server;
  if (!server.start(root.at("/api.log"), {"--cert", cert, "--key", key, "--body", "{\"code\":0,\"message\":\"ok\"}"})) {
    std::fprintf(stderr, "http_bench: test server did not start\n");
    return 1;
  }
  const std::string host = "localhost:" + std::to_string(server.port());
  const char* req = "GET /v1/devices/d HTTP/1.1\nHost: localhost\nConnection: keep-alive\r\n\r\n";
  std::vector<double> kept, fresh;
  HttpsConnection conn;
  for (int i = 0; i < 21 * runs; ++i) {
    json_object* json = nullptr;
    auto t0 = Clock::now();
    int rc = new_https_request_2(&conn, host.c_str(), req, nullptr, &json);
    double t = seconds_since(t0);
    json_object_put(json);
    if (rc != 0) return 1;
    if (i > 0) kept.push_back(t * 1e6);  // the first one opened the connection
  }
  close_https(&conn);
  for (int i = 0; i < 10 * runs; ++i) {
    json_object* json = nullptr;
    HttpsConnection c;
    auto t0 = Clock::now();
    int rc = new_https_request_2(&c, host.c_str(), req, nullptr, &json);
    close_https(&c);
    double t = seconds_since(t0);
    json_object_put(json);
    if (rc != 0) return 1;
    fresh.push_back(t * 1e6);
  }
  std::printf("\nOne API exchange with the TLS test server (median of %zu and %zu):\n\n", kept.size(), fresh.size());
  std::printf("| connection | µs per exchange |\n|---|---|\n");
  std::printf("| kept open | %.0f |\n| fresh (connect + handshake + close) | %.0f |\n", median(kept), median(fresh));
  return 0;
}
