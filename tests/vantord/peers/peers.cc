// SPDX-License-Identifier: MIT
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/http/connection.h"
#include "vantord/http/dns.h"

namespace {

// Runs the programs that network tests talk to and answers DNS from inside the test process. The
// wrappers build an argument vector and hand it to PeerProcess, which forks through spawn and
// keeps the pid until stop; the openssl commands go through run_program, which waits for the exit
// status. A successful fork says nothing about readiness, so that is found separately, by a
// connect, a DNS probe, a first line on stdout or text in a log. DnsResponder instead runs a
// thread, woken for shutdown through a pipe.
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// fork + exec with the argument vector; the child's stdout goes to out_fd (or /dev/null when
// quiet), its stderr stays the test's.
pid_t spawn(const std::vector<std::string>& args, int out_fd, bool quiet) {
  std::vector<char*> argv;
  // The pointers borrow the strings of args, which must stay alive until the exec.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  // Both the parent and a failed fork (-1) leave here; only the child goes on.
  if (pid != 0) return pid;
  int null_fd = open("/dev/null", O_RDWR);
  // dup2 clears close-on-exec on the copy, so a pipe made with O_CLOEXEC survives as stdout while
  // its original descriptor closes at the exec.
  if (out_fd >= 0)
    dup2(out_fd, 1);
  else if (null_fd >= 0)
    dup2(null_fd, 1);
  if (quiet && null_fd >= 0) dup2(null_fd, 2);
  execvp(argv[0], argv.data());
  // _exit skips the exit handlers and stdio buffers inherited from the test. A failed exec is thus
  // seen only as status 127, after the parent already has a valid pid.
  _exit(127);
}

}  // namespace

// Without first_line, true means only that the fork worked. With it, the call blocks with no time
// limit until a newline or end of file, and an empty line counts as failure. pid_ is overwritten,
// so call stop() before starting again.
bool PeerProcess::start(const std::vector<std::string>& argv, std::string* first_line) {
  int pipefd[2] = {-1, -1};
  if (first_line != nullptr && pipe2(pipefd, O_CLOEXEC) != 0) return false;
  pid_ = spawn(argv, pipefd[1], false);
  // The parent must drop its write end, or a child that dies silently would never give end of file
  // and the read below would hang.
  if (pipefd[1] >= 0) close(pipefd[1]);
  if (pid_ < 0) return false;
  if (first_line == nullptr) return true;
  first_line->clear();
  char c;
  while (read(pipefd[0], &c, 1) == 1 && c != '\n') first_line->push_back(c);
  close(pipefd[0]);
  return !first_line->empty();
}

// Allows about 2 seconds (200 rounds of 10 ms) after SIGTERM before SIGKILL, and reaps the child
// either way.
void PeerProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) sleep_ms(10);
  // If the loop already reaped the child, this returns -1 rather than 0, so no SIGKILL goes to a
  // pid that may have been reused.
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

void PeerProcess::signal(int sig) const {
  // The guard matters: kill with pid -1 would signal every process the test is permitted to
  // signal.
  if (pid_ > 0) kill(pid_, sig);
}

bool run_program(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, -1, true);
  if (pid < 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // Death by a signal counts as failure, like a nonzero status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TestPki::TestPki(std::string dir) : dir_(std::move(dir)) {
  mkdir(dir_.c_str(), 0700);
  ca_cert_ = dir_ + "/ca.pem";
  ca_key_ = dir_ + "/ca.key";
  // -nodes leaves the key unencrypted, so openssl never stops to ask for a passphrase. A failed
  // mkdir above is not checked by itself; it shows up here as ok_ == false.
  ok_ = run_program({"openssl",
                     "req",
                     "-x509",
                     "-newkey",
                     "ec",
                     "-pkeyopt",
                     "ec_paramgen_curve:prime256v1",
                     "-nodes",
                     "-keyout",
                     ca_key_,
                     "-out",
                     ca_cert_,
                     "-days",
                     "3",
                     "-subj",
                     "/CN=vt test CA",
                     "-addext",
                     "basicConstraints=critical,CA:TRUE",
                     "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"});
}

// Each call takes a new serial, so files and certificate numbers do not collide: the first call
// writes srv1.* with serial 1001. The paths may be set even when false is returned.
bool TestPki::issue(const std::string& name, std::string* cert, std::string* key) {
  std::string base = dir_ + "/srv" + std::to_string(++serial_);
  struct in_addr a;
  bool ip = inet_pton(AF_INET, name.c_str(), &a) == 1;
  if (!spit(base + ".ext", "subjectAltName=" + std::string(ip ? "IP:" : "DNS:") + name +
                               "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"))
    return false;
  *cert = base + ".pem";
  *key = base + ".key";
  return run_program({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", *key, "-out", base + ".csr", "-subj", "/CN=" + name}) &&
         run_program({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca_cert_, "-CAkey", ca_key_,
                      "-set_serial", std::to_string(1000 + serial_), "-days", "3", "-out", *cert, "-extfile",
                      base + ".ext"});
}

// Changes the environment of the whole process, so call it before the client loads its default
// trust store and before other threads read the environment.
void TestPki::trust() const { setenv("SSL_CERT_FILE", ca_cert_.c_str(), 1); }

// Only the sleeps count towards ms. One attempt is made even with ms 0, and the default 10000
// gives up to 501 attempts, each on a fresh socket.
bool wait_tcp_port(int port, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (ok) return true;
    sleep_ms(20);
  }
  return false;
}

namespace {

// True once a DNS server on addr:53 answers anything.
bool wait_dns(const std::string& addr, int ms) {
  static const uint8_t probe[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1};
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  for (int waited = 0; waited <= ms; waited += 50) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = false;
    // Connecting a UDP socket sends nothing, but it lets a closed port surface as an error in recv
    // and drops datagrams from other addresses.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        send(fd, probe, sizeof probe, 0) == static_cast<ssize_t>(sizeof probe)) {
      struct pollfd p = {fd, POLLIN, 0};
      uint8_t buf[512];
      ok = poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof buf, 0) > 0;
    }
    close(fd);
    if (ok) return true;
    sleep_ms(50);
  }
  return false;
}

}  // namespace

// -k keeps dnsmasq in the foreground, so the stored pid is the server itself. The configuration,
// hosts and resolv options keep the machine's own settings out of the answers. --bind-interfaces
// avoids the wildcard address, leaving port 53 free on other loopback addresses, such as for a
// DnsResponder. dir must already exist.
bool Dnsmasq::start(const std::string& dir, const std::string& addr, const std::vector<std::string>& records) {
  std::vector<std::string> argv = {"dnsmasq",
                                   "-k",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--no-poll",
                                   "--bind-interfaces",
                                   "--listen-address=" + addr,
                                   "--port=53",
                                   "--user=root",
                                   "--pid-file=" + dir + "/dnsmasq.pid",
                                   "--log-facility=" + dir + "/dnsmasq.log"};
  argv.insert(argv.end(), records.begin(), records.end());
  return proc_.start(argv) && wait_dns(addr, 10000);
}

// Running without daemon or master mode leaves a single process, the one PeerProcess stops. This
// returns before nginx listens, so callers follow it with wait_tcp_port. Only the last component
// of dir is created.
bool Nginx::start(const std::string& dir, const std::string& server_body) {
  dir_ = dir;
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/tmp").c_str(), 0755);
  std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\n" +
                     "error_log " + dir + "/error.log;\nevents { worker_connections 64; }\nhttp {\n" +
                     "  log_format vt '$request|$http_host|$status';\n  access_log " + dir +
                     "/access.log vt;\n  client_body_temp_path " + dir + "/tmp/body;\n" + "  proxy_temp_path " + dir +
                     "/tmp/proxy;\n  fastcgi_temp_path " + dir + "/tmp/fcgi;\n" + "  uwsgi_temp_path " + dir +
                     "/tmp/uwsgi;\n  scgi_temp_path " + dir + "/tmp/scgi;\n" +
                     "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n" + "  server {\n" +
                     server_body + "\n  }\n}\n";
  if (!spit(dir + "/nginx.conf", conf)) return false;
  // -e is needed besides error_log because nginx opens its built-in log path before reading the
  // configuration.
  return proc_.start({"nginx", "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
}

bool TestServer::start(const std::string& log, const std::vector<std::string>& args) {
  log_ = log;
  std::vector<std::string> argv;
#ifdef VT_PEER_EMULATOR
  argv.push_back(VT_PEER_EMULATOR);
#endif
  argv.push_back(VT_TLS_TEST_SERVER);
  // Port 0 lets the kernel choose; the server reports its choice as "port N", parsed below. The
  // caller's args come later and so override these.
  argv.insert(argv.end(), {"--port", "0", "--log", log});
  argv.insert(argv.end(), args.begin(), args.end());
  std::string line;
  if (!proc_.start(argv, &line) || std::sscanf(line.c_str(), "port %d", &port_) != 1) return false;
  return true;
}

// The server acts on this asynchronously, so wait for the "reset" event before relying on it.
void TestServer::reset_idle() const { proc_.signal(SIGUSR1); }

int TestServer::count(const std::string& what) const {
  std::istringstream in(slurp(log_));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // The added blank stops partial words: "handshake" does not count "handshake-failed", while
    // "request" counts "request GET / HTTP/1.1".
    if (line == what || line.rfind(what + " ", 0) == 0) ++n;
  }
  return n;
}

bool TestServer::wait_count(const std::string& what, int n, int ms) const {
  for (int waited = 0; waited <= ms; waited += 10) {
    if (count(what) >= n) return true;
    sleep_ms(10);
  }
  return false;
}

DnsResponder::~DnsResponder() {
  if (thread_.joinable()) {
    // The byte wakes the thread from its unlimited poll. The join must come before the closes,
    // since run() still uses these descriptors.
    if (write(stop_pipe_[1], "x", 1) != 1) {
    }
    thread_.join();
  }
  for (int fd : {fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) close(fd);
}

bool DnsResponder::start(const std::string& addr, Script script) {
  script_ = std::move(script);
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0)
    return false;
  // The socket is bound and script_ set before the thread exists, so queries sent once start()
  // returns are queued by the kernel.
  thread_ = std::thread([this] { run(); });
  return true;
}

std::vector<std::vector<uint8_t>> DnsResponder::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void DnsResponder::run() {
  for (;;) {
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    // Tested before the socket, so shutdown wins over queries still queued.
    if (p[1].revents) return;
    uint8_t buf[1500];
    struct sockaddr_in from {};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    std::vector<uint8_t> q(buf, buf + n);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the counter rises and the reply goes out, so a test that sees either also
      // finds the query in received().
      received_.push_back(q);
    }
    queries_.fetch_add(1);
    // Runs on the responder's thread without the lock: a script may call received(), but state it
    // shares with the test needs its own synchronisation.
    std::vector<uint8_t> reply = script_(q);
    if (!reply.empty()) sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

bool wait_file_contains(const std::string& path, const std::string& text, int ms) {
  for (int waited = 0; waited <= ms; waited += 10) {
    if (slurp(path).find(text) != std::string::npos) return true;
    sleep_ms(10);
  }
  return false;
}

void log_to_files_under(const std::string& root) {
  // Parents precede children because mkdir creates one level; root itself must exist.
  for (const char* d : {"/var", "/var/log", "/var/run", "/var/config", "/var/config/cloud", "/tmp"})
    mkdir((root + d).c_str(), 0755);
  paths_init(root.c_str());
  zd_log_init();
  zd_log_set_output(LOG_FILE);
  // Relies on the category constants being consecutive from ZD_SYSTEM to ZD_SERVICE.
  for (int c = ZD_SYSTEM; c <= ZD_SERVICE; ++c) zd_log_set_level(c, 8);
}

bool prepare_http_client(const std::string& root, TestPki* pki) {
  log_to_files_under(root);
  ssl_library_init();
  settings_set_int(&DaemonSettings::conn_timeout, 5);
  set_internal_dns("127.0.0.2", "", "");
  if (pki == nullptr) return true;
  pki->trust();
  return pki->ok();
}
