// SPDX-License-Identifier: MIT
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "routes.h"
#include "sim.h"

namespace {

struct Listener {
  int fd;
  std::string text;
};

std::vector<Listener> g_listeners;
std::map<std::string, SSL_CTX*> g_ctx_by_host;  // lower-case host name -> context
SSL_CTX* g_default_ctx = nullptr;
std::atomic<long> g_conn_count{0};
// A counter, not a flag: every connection compares it with its own snapshot, so one signal reaches
// all idle ones and nobody has to reset it.
std::atomic<int> g_idle_generation{0};
int g_stop_pipe[2] = {-1, -1};
FaultTable* g_faults = nullptr;
RequestLog* g_log = nullptr;

void on_usr1(int) { g_idle_generation.fetch_add(1); }
void on_stop(int) {
  ssize_t n = write(g_stop_pipe[1], "x", 1);
  (void)n;
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The handshake starts on the default context and moves to the named host's one here. An unknown
// name keeps the default certificate instead of failing the handshake.
int on_servername(SSL* ssl, int*, void*) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name != nullptr) {
    auto it = g_ctx_by_host.find(lower(name));
    if (it != g_ctx_by_host.end()) SSL_set_SSL_CTX(ssl, it->second);
  }
  return SSL_TLSEXT_ERR_OK;
}

std::string ssl_error_text() {
  char buf[256];
  unsigned long e = ERR_get_error();
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The handshake trickle: a socket BIO whose writes send one byte after a pause of
// t_trickle_ms (the connection's thread runs its handshake).
thread_local int t_trickle_ms = 0;

int trickle_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  sleep_ms(t_trickle_ms);
  int fd = -1;
  BIO_get_fd(b, &fd);
  ssize_t n = send(fd, data, 1, MSG_NOSIGNAL);
  return n > 0 ? 1 : -1;
}

BIO_METHOD* trickle_method() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* sock = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "trickle");
    BIO_meth_set_write(m, trickle_write);
    BIO_meth_set_read(m, BIO_meth_get_read(sock));
    BIO_meth_set_puts(m, BIO_meth_get_puts(sock));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(sock));
    BIO_meth_set_create(m, BIO_meth_get_create(sock));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(sock));
    return m;
  }();
  return method;
}

// One client connection, used by its own thread alone. buf_ holds received bytes not yet taken as
// a request, so a second request sent early waits there. fd_ is -1 and ssl_ null once
// close_gracefully() or reset() has run.
class Connection {
 public:
  Connection(int fd, long id) : fd_(fd), id_(id) {}
  void run();

 private:
  bool handshake();
  // 1 with a request, 0 when the connection ended (closed or idle), -1 for bytes that are no request.
  int next_request(HttpRequest* req);
  bool write_all(const std::string& bytes);
  void close_gracefully();
  void reset();
  void stall();
  // Answers one request; false when the connection is done.
  bool serve(const HttpRequest& req);

  int fd_;
  long id_;
  long seq_ = 0;
  SSL* ssl_ = nullptr;
  std::string sni_;
  std::string buf_;
};

bool Connection::handshake() {
  ssl_ = SSL_new(g_default_ctx);
  if (ssl_ == nullptr) return false;
  std::optional<Fault> fault = g_faults->take_exact("handshake");
  t_trickle_ms = fault && fault->transport == "trickle" ? (fault->pause_ms > 0 ? fault->pause_ms : 2000) : 0;
  BIO* trickle = t_trickle_ms > 0 ? BIO_new(trickle_method()) : nullptr;
  if (trickle != nullptr) {
    std::fprintf(stderr, "cloudsim: connection %ld: handshake one byte every %d ms\n", id_, t_trickle_ms);
    BIO_set_fd(trickle, fd_, BIO_NOCLOSE);
    SSL_set_bio(ssl_, BIO_new_socket(fd_, BIO_NOCLOSE), trickle);
  } else {
    SSL_set_fd(ssl_, fd_);
  }
  struct timeval tv = {10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc = SSL_accept(ssl_);
  tv = {0, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (trickle != nullptr && rc == 1) SSL_set_fd(ssl_, fd_);  // the answers at full speed
  if (rc != 1) {
    std::fprintf(stderr, "cloudsim: connection %ld: TLS handshake failed: %s\n", id_, ssl_error_text().c_str());
    return false;
  }
  if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) sni_ = name;
  return true;
}

int Connection::next_request(HttpRequest* req) {
  auto idle_since = std::chrono::steady_clock::now();
  // Taken on entry, so a signal that came while the last request was being served does not count.
  int generation = g_idle_generation.load();
  for (;;) {
    int got = take_request(&buf_, req);
    if (got != 0) return got;
    // Bytes that OpenSSL has already decrypted are invisible to poll(), so they are read first.
    if (SSL_pending(ssl_) == 0) {
      struct pollfd p = {fd_, POLLIN, 0};
      int rc = poll(&p, 1, 100);
      if (rc < 0 && errno != EINTR) return 0;
      // A quiet 100 ms or an interrupted poll. With part of a request in buf_ the connection is
      // not idle and keeps waiting.
      if (rc <= 0) {
        // Idle between requests: the switches that close idle connections apply.
        if (!buf_.empty()) continue;
        long idle_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - idle_since)
                .count();
        if (g_idle_generation.load() != generation ||
            (g_sim.opt.idle_close_ms > 0 && idle_ms >= g_sim.opt.idle_close_ms)) {
          close_gracefully();
          return 0;
        }
        continue;
      }
    }
    char chunk[16384];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

bool Connection::write_all(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    int n = SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// close_notify, FIN, then whatever the client still sends is read and dropped (so that the
// close never turns into a reset), at most 2 seconds.
void Connection::close_gracefully() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  shutdown(fd_, SHUT_WR);
  // 40 rounds of 50 ms; a round that reads data counts in full, so a client that keeps sending
  // cannot prolong the wait.
  for (int waited = 0; waited < 2000; waited += 50) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char sink[4096];
    if (recv(fd_, sink, sizeof sink, 0) <= 0) break;
  }
  SSL_free(ssl_);
  ssl_ = nullptr;
  close(fd_);
  // Tells run() not to close again: the number may by then belong to another thread's connection.
  fd_ = -1;
}

void Connection::reset() {
  // Zero linger makes close() send RST and drop unsent data. SSL_free() leaves the descriptor
  // open, since SSL_set_fd() does not hand it over.
  struct linger lg = {1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  SSL_free(ssl_);
  ssl_ = nullptr;
  close(fd_);
  fd_ = -1;
}

// Reads and drops input without answering until the client gives up; there is no time limit here.
void Connection::stall() {
  for (;;) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char sink[4096];
    if (SSL_read(ssl_, sink, sizeof sink) <= 0) break;
  }
  close_gracefully();
}

// The JSON body padded with a member "pad" so that the whole answer has `total` bytes.
void pad_reply(HttpReply* r, bool close, long total) {
  long base = static_cast<long>(render_reply(*r, close).size());
  if (total <= base) return;
  if (r->body.size() >= 2 && r->body.back() == '}') {
    std::string member = std::string(r->body.size() > 2 ? "," : "") + "\"pad\":\"\"";
    // A 10-byte body padded by 100: the member takes 9, fill is 91 and the body becomes 110. Its
    // length now has three digits instead of two, so the answer is one byte too long and one 'x'
    // is erased.
    long fill = total - base - static_cast<long>(member.size());
    r->body.insert(r->body.size() - 1, member);
    // The Content-Length digits grow with the body; settle the fill in two rounds.
    for (int round = 0; round < 2 && fill > 0; ++round) {
      size_t at = r->body.size() - 2;
      r->body.insert(at, static_cast<size_t>(fill), 'x');
      fill = total - static_cast<long>(render_reply(*r, close).size());
      if (fill < 0) r->body.erase(at, static_cast<size_t>(-fill));
    }
  }
  // Any other body is padded with blanks, settled in two rounds as well.
  const size_t own = r->body.size();
  for (int round = 0; round < 2; ++round) {
    long rest = total - static_cast<long>(render_reply(*r, close).size());
    if (rest > 0) r->body.append(static_cast<size_t>(rest), ' ');
    if (rest < 0) r->body.resize(std::max(own, r->body.size() - static_cast<size_t>(-rest)));
  }
}

void set_header(HttpReply* r, const std::string& line) {
  std::string name = lower(line.substr(0, line.find(':')));
  for (auto& h : r->extra_headers)
    if (lower(h.substr(0, h.find(':'))) == name) {
      h = line;
      return;
    }
  r->extra_headers.push_back(line);
}

bool Connection::serve(const HttpRequest& req) {
  RouteMatch m = match_route(req);
  // Requests without a route share the name "unknown"; the fault is taken even when the reply will
  // be a 404.
  std::optional<Fault> fault = g_faults->take(m.route.empty() ? "unknown" : m.route);
  LogEntry e;
  e.conn = id_;
  e.conn_seq = ++seq_;
  e.sni = sni_;
  e.service = m.service;
  e.route = m.route;
  e.req = &req;
  e.after = buf_;
  HttpReply reply;
  if (m.service.empty()) {
    e.check = "host";
    reply = code_reply(1003, "unknown host");
    reply.status = 404;
  } else if (m.handler == nullptr) {
    e.check = "route";
    reply = code_reply(1003, "no such operation");
    reply.status = 404;
  } else if (fault && (fault->code >= 0 || fault->has_body)) {
    // The handler is skipped, so it changes no state. Faults that only delay, alter or break the
    // answer still let it run.
    e.check = "fault";
    if (fault->code >= 0) {
      reply = code_reply(fault->code, fault->message.c_str());
    } else {
      reply.body = fault->body;
      if (JsonPtr o = json_parse(fault->body); o && json_get(o.get(), "code")) {
        reply.code = json_object_get_int(json_get(o.get(), "code"));
        reply.has_code = true;
      }
    }
  } else {
    // Handlers run one at a time. The lock ends with this block, so a delayed or stalled answer
    // does not hold up the other connections.
    std::lock_guard<std::mutex> lock(g_sim.state.mutex());
    reply = m.handler(req, m.args, &e.check);
  }

  bool close = req.wants_close();
  long length = kLengthOfBody;
  std::string transport;
  if (fault) {
    e.fault = fault->text;
    if (fault->status > 0) reply.status = fault->status;
    for (const auto& h : fault->headers) set_header(&reply, h);
    if (!fault->redirect.empty()) {
      reply.status = 302;
      set_header(&reply, "Location: " + fault->redirect);
    }
    if (fault->transport == "notjson") reply.body = "<html><body>not json</body></html>";
    if (fault->long_total > 0) pad_reply(&reply, close, fault->long_total);
    if (fault->no_length) length = kNoLength;
    close = close || fault->close_after;
    transport = fault->transport;
  }
  e.status = reply.status;
  e.has_code = reply.has_code;
  e.code = reply.code;
  // Logged before any fault of delivery, so a stalled or reset request is on record too, with a
  // status that was never sent.
  g_log->write(e);

  if (fault) sleep_ms(fault->delay_ms);
  if (transport == "stall") {
    stall();
    return false;
  }
  if (transport == "reset") {
    reset();
    return false;
  }
  if (transport == "close") {
    close_gracefully();
    return false;
  }
  if (transport == "garbage") {
    static const char kGarbage[] = "\x16\x03garbage\x00\xff no status line\r\n\r\n{\"code\"";
    write_all(std::string(kGarbage, sizeof kGarbage - 1));
    close_gracefully();
    return false;
  }
  std::string bytes = render_reply(reply, close, length);
  if (transport == "partial") {
    // With a 100-byte body 51 bytes are cut: the headers and 49 bytes go out. An empty body still
    // loses one byte, the last of the headers.
    write_all(bytes.substr(0, bytes.size() - reply.body.size() / 2 - 1));
    close_gracefully();
    return false;
  }
  bool ok;
  // A split of 0 sends nothing, pauses and then sends the whole answer.
  if (fault && fault->split >= 0 && static_cast<size_t>(fault->split) < bytes.size()) {
    ok = write_all(bytes.substr(0, static_cast<size_t>(fault->split)));
    sleep_ms(fault->pause_ms);
    ok = ok && write_all(bytes.substr(static_cast<size_t>(fault->split)));
  } else if (fault && !fault->extra.empty()) {
    // Without a pause the extra bytes go in the same segment as the answer, so that they are
    // there as soon as the answer is.
    int on = fault->extra_ms > 0 ? 0 : 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    ok = write_all(bytes);
    sleep_ms(fault->extra_ms);
    ok = ok && write_all(fault->extra);
    on = 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  } else {
    ok = write_all(bytes);
  }
  if (!ok) return false;
  if (close) {
    close_gracefully();
    return false;
  }
  return true;
}

void Connection::run() {
  if (!handshake()) {
    SSL_free(ssl_);
    close(fd_);
    return;
  }
  for (;;) {
    HttpRequest req;
    int got = next_request(&req);
    if (got == 0) break;
    if (got < 0) {
      // Where the next request would begin is unknown, so the connection ends after this answer.
      HttpReply bad = code_reply(1002, "bad request");
      bad.status = 400;
      write_all(render_reply(bad, true));
      break;
    }
    if (!serve(req)) return;
  }
  // next_request() has already closed an idle connection.
  if (fd_ >= 0) close_gracefully();
}

}  // namespace

bool server_start(std::string* why) {
  for (const CertSpec& c : g_sim.opt.certs) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, c.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      *why = "certificate " + c.cert + " / " + c.key + ": " + ssl_error_text();
      return false;
    }
    SSL_CTX_set_tlsext_servername_callback(ctx, on_servername);
    g_ctx_by_host[lower(c.host)] = ctx;
    // The first certificate serves clients that send no name or an unknown one.
    if (g_default_ctx == nullptr) g_default_ctx = ctx;
  }
  if (g_default_ctx == nullptr) {
    *why = "no certificate given (--cert HOST=CERT,KEY)";
    return false;
  }
  for (const std::string& addr : g_sim.opt.listen) {
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(g_sim.opt.port));
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
      *why = "not an IPv4 address: " + addr;
      return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a restarted cloudsim bind while old connections are still in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
      *why = "cannot listen on " + addr + ":" + std::to_string(g_sim.opt.port) + ": " + std::strerror(errno);
      return false;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    g_listeners.push_back({fd, addr + ":" + std::to_string(ntohs(sa.sin_port))});
  }
  return true;
}

std::string server_addresses() {
  std::string out;
  for (const auto& l : g_listeners) out += (out.empty() ? "" : " ") + l.text;
  return out;
}

// Blocks until told to stop. Connection threads are detached and keep using faults and log, so
// both must outlive them.
void server_run(FaultTable* faults, RequestLog* log) {
  g_faults = faults;
  g_log = log;
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
  // A write to a client that has gone then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_usr1;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::vector<struct pollfd> fds;
  for (const auto& l : g_listeners) fds.push_back({l.fd, POLLIN, 0});
  fds.push_back({g_stop_pipe[0], POLLIN, 0});
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds.back().revents) return;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      long id = g_conn_count.fetch_add(1) + 1;
      std::thread([fd, id] { Connection(fd, id).run(); }).detach();
    }
  }
}
