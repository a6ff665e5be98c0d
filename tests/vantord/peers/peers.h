// SPDX-License-Identifier: MIT
// Network peers for the HTTP client's tests, all on loopback inside the test's own network
// namespace: a test CA made with the openssl command, dnsmasq, nginx, the TLS test server, and
// a scripted UDP DNS responder for replies no real server sends.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A started program, ended (by its pid) when the object goes away.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Starts argv; with `out` the program's standard output is read up to its first line.
  bool start(const std::vector<std::string>& argv, std::string* first_line = nullptr);
  void stop();
  void signal(int sig) const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; true when it exited with status 0.
bool run_program(const std::vector<std::string>& argv);

// A test certificate authority and server certificates, made in `dir` with the openssl command.
class TestPki {
 public:
  explicit TestPki(std::string dir);
  bool ok() const { return ok_; }
  const std::string& ca_cert() const { return ca_cert_; }
  // Issues a certificate for `name` (subjectAltName DNS or IP); returns false on failure.
  bool issue(const std::string& name, std::string* cert, std::string* key);
  // Points the client's trust store at the CA (SSL_CERT_FILE).
  void trust() const;

 private:
  std::string dir_, ca_cert_, ca_key_;
  bool ok_ = false;
  int serial_ = 0;
};

// Waits until a TCP port on 127.0.0.1 accepts connections (at most `ms`).
bool wait_tcp_port(int port, int ms = 10000);

// dnsmasq on addr:53 with the given extra options (--host-record=..., --cname=...).
class Dnsmasq {
 public:
  bool start(const std::string& dir, const std::string& addr, const std::vector<std::string>& records);

 private:
  PeerProcess proc_;
};

// nginx with its own prefix directory; `server_body` is the text inside its server block.
class Nginx {
 public:
  bool start(const std::string& dir, const std::string& server_body);
  // One line per request: "request line|Host header|status".
  std::string access_log() const { return dir_ + "/access.log"; }

 private:
  std::string dir_;
  PeerProcess proc_;
};

// The TLS test server program (tls_test_server) with its switches.
class TestServer {
 public:
  bool start(const std::string& log, const std::vector<std::string>& args);
  int port() const { return port_; }
  void reset_idle() const;  // SIGUSR1: reset the connections waiting for a request
  // Lines of its event log that equal `what` or begin with `what` and a blank.
  int count(const std::string& what) const;
  // Waits until count(what) reaches n (at most ms).
  bool wait_count(const std::string& what, int n, int ms = 10000) const;

 private:
  std::string log_;
  int port_ = 0;
  PeerProcess proc_;
};

// A UDP DNS responder on addr:53 that answers each query with whatever the script returns
// (an empty reply: no answer at all). Records every query it receives.
class DnsResponder {
 public:
  using Script = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& query)>;
  ~DnsResponder();
  bool start(const std::string& addr, Script script);
  int queries() const { return queries_.load(); }
  std::vector<std::vector<uint8_t>> received() const;

 private:
  void run();
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  Script script_;
  std::thread thread_;
  std::atomic<int> queries_{0};
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> received_;
};

// Waits until the file holds `text` (at most ms).
bool wait_file_contains(const std::string& path, const std::string& text, int ms = 10000);

// Points the daemon's paths at `root` (with the daemon's directories) and sends every log
// line, at every level, to the log files there.
void log_to_files_under(const std::string& root);

// The client's state for a test under `root`: logs there (log_to_files_under), the TLS library
// started, a 5-second connect limit, and the own resolver pointed at 127.0.0.2 (where nothing
// answers unless the test starts a responder there); with pki, its CA trusted. false when the
// CA could not be made.
bool prepare_http_client(const std::string& root, TestPki* pki = nullptr);
