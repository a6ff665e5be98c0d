// SPDX-License-Identifier: MIT
// A small HTTP(S) server for the client's tests. It answers every request with one configured
// reply and can misbehave on purpose: delay, split the reply with a pause, stall, close or reset.
// Prints "port N" on standard output once it listens; writes one line per event to --log.
// SIGUSR1 resets (RST) every connection that is waiting for its next request.
//
//   --port N          listen on 127.0.0.1:N (0: any free port)
//   --cert F --key F  speak TLS with this certificate (plain TCP without them)
//   --log F           event log: accept, handshake, request <request line>, reset, close, eof
//   --status N        reply status (200)          --location URL   add a Location header
//   --body TEXT       reply body ({"code":0})     --total N        pad the body: N bytes in all
//   --no-length       no Content-Length header
//   --delay-ms N      wait before replying        --split N --pause-ms M  send N bytes, pause M
//   --after keep|close|reset   what follows a reply (keep)
//   --reset-on K      the K-th request received (1-based, all connections) is answered by RST
//   --stall           read requests, never reply
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Options {
  int port = 0;
  std::string cert, key, log;
  int status = 200;
  std::string location;
  std::string body = "{\"code\":0}";
  long total = -1;
  bool no_length = false;
  int delay_ms = 0, split = -1, pause_ms = 0;
  std::string after = "keep";
  long reset_on = -1;
  bool stall = false;
} opt;

SSL_CTX* g_ctx = nullptr;
std::atomic<long> g_requests{0};
std::atomic<int> g_reset_gen{0};
std::mutex g_log_mutex;
FILE* g_log = nullptr;

void event(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_log == nullptr) return;
  std::fprintf(g_log, "%s\n", line.c_str());
  std::fflush(g_log);
}

void on_usr1(int) { g_reset_gen.fetch_add(1); }

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct Conn {
  int fd;
  SSL* ssl = nullptr;

  int read(char* buf, int n) {
    if (ssl) return SSL_read(ssl, buf, n);
    return static_cast<int>(recv(fd, buf, static_cast<size_t>(n), 0));
  }
  bool write_all(const char* p, size_t n) {
    while (n > 0) {
      int w = ssl ? SSL_write(ssl, p, static_cast<int>(n)) : static_cast<int>(send(fd, p, n, MSG_NOSIGNAL));
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Waits for the next bytes of the peer; false when a reset was requested meanwhile.
  bool wait_input(int gen) {
    for (;;) {
      if (ssl && SSL_pending(ssl) > 0) return true;
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
      if (g_reset_gen.load() != gen) return false;
    }
  }
  void reset() {
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    event("reset");
  }
};

std::string reply_text() {
  std::string head = "HTTP/1.1 " + std::to_string(opt.status) + (opt.status == 302 ? " Found" : " OK") + "\r\n";
  head += "Server: vt-test\r\n";
  if (!opt.location.empty()) head += "Location: " + opt.location + "\r\n";
  std::string body = opt.body;
  if (opt.total >= 0) {
    // Pad so that head + body is exactly `total` bytes (the length line's width settles first).
    for (int i = 0; i < 3; ++i) {
      std::string h = head;
      if (!opt.no_length) h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      h += "\r\n";
      long want = opt.total - static_cast<long>(h.size());
      if (want < 0) want = 0;
      body = opt.body.substr(0, std::min(opt.body.size(), static_cast<size_t>(want)));
      body.append(static_cast<size_t>(want) - body.size(), ' ');
    }
  }
  if (!opt.no_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  return head + body;
}

// Reads one request (head and Content-Length body). false on end of stream or error.
bool read_request(Conn& c, std::string* line) {
  std::string in;
  char buf[4096];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t need = end + 4;
      size_t cl = in.find("Content-Length:");
      if (cl != std::string::npos && cl < end) need += std::strtoul(in.c_str() + cl + 15, nullptr, 10);
      if (in.size() >= need) break;
    }
    int n = c.read(buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  *line = in.substr(0, in.find_first_of("\r\n"));
  return true;
}

void serve(int fd) {
  Conn c{fd};
  // A reset asked for once the client can see this connection (after "accept"/"handshake" is
  // logged) must still hit it, so the generation is read before those events.
  int gen = g_reset_gen.load();
  event("accept");
  if (g_ctx != nullptr) {
    c.ssl = SSL_new(g_ctx);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      event("handshake-failed");
      SSL_free(c.ssl);
      close(fd);
      return;
    }
    event("handshake");
  }
  const std::string reply = reply_text();
  bool open = true;
  while (open) {
    if (!c.wait_input(gen)) {
      c.reset();
      break;
    }
    std::string line;
    if (!read_request(c, &line)) {
      event("eof");
      break;
    }
    long n = g_requests.fetch_add(1) + 1;
    event("request " + line);
    if (n == opt.reset_on) {
      c.reset();
      break;
    }
    if (opt.stall) continue;
    sleep_ms(opt.delay_ms);
    gen = g_reset_gen.load();  // before the client can see the reply and ask for a reset
    size_t first = opt.split >= 0 ? std::min(reply.size(), static_cast<size_t>(opt.split)) : reply.size();
    bool ok = c.write_all(reply.data(), first);
    if (ok && first < reply.size()) {
      sleep_ms(opt.pause_ms);
      ok = c.write_all(reply.data() + first, reply.size() - first);
    }
    if (!ok) break;
    if (opt.after == "close") {
      if (c.ssl) SSL_shutdown(c.ssl);
      event("close");
      open = false;
    } else if (opt.after == "reset") {
      c.reset();
      open = false;
    }
  }
  if (c.ssl) SSL_free(c.ssl);
  close(fd);
}

bool parse_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port")
      opt.port = std::atoi(next().c_str());
    else if (a == "--cert")
      opt.cert = next();
    else if (a == "--key")
      opt.key = next();
    else if (a == "--log")
      opt.log = next();
    else if (a == "--status")
      opt.status = std::atoi(next().c_str());
    else if (a == "--location")
      opt.location = next();
    else if (a == "--body")
      opt.body = next();
    else if (a == "--total")
      opt.total = std::atol(next().c_str());
    else if (a == "--no-length")
      opt.no_length = true;
    else if (a == "--delay-ms")
      opt.delay_ms = std::atoi(next().c_str());
    else if (a == "--split")
      opt.split = std::atoi(next().c_str());
    else if (a == "--pause-ms")
      opt.pause_ms = std::atoi(next().c_str());
    else if (a == "--after")
      opt.after = next();
    else if (a == "--reset-on")
      opt.reset_on = std::atol(next().c_str());
    else if (a == "--stall")
      opt.stall = true;
    else {
      std::fprintf(stderr, "tls_test_server: unknown option %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_args(argc, argv)) return 2;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, on_usr1);
  if (!opt.log.empty()) g_log = std::fopen(opt.log.c_str(), "a");
  if (!opt.cert.empty()) {
    g_ctx = SSL_CTX_new(TLS_server_method());
    if (g_ctx == nullptr || SSL_CTX_use_certificate_chain_file(g_ctx, opt.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(g_ctx, opt.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
  }
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(opt.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 16) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("tls_test_server: listen");
    return 1;
  }
  std::printf("port %d\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd).detach();
  }
}
