// SPDX-License-Identifier: MIT
#include "vantord/http/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <resolv.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "vantord/core/mutex.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/http/dns.h"

namespace {

constexpr int64_t kHandshakeWaitMs = 8000;  // each wait for handshake bytes
constexpr int kDefaultSetupSeconds = 15;    // the set-up limit when conn_timeout is not above 0
// With the 100 ms pause after each failed read, seed_random gives up after about 5 seconds.
constexpr int kSeedAttempts = 50;

// The end of this thread's WaitBound (monotonic ms), -1 when none is in force.
thread_local int64_t t_wait_bound = -1;

// A socket BIO whose writes never raise SIGPIPE: a peer that has reset the connection makes the
// write fail with EPIPE instead of ending the process. Reads and control are the stock socket BIO's.
int nosig_write(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // A flag left from an earlier write would make a hard error look temporary, so the flags are
  // cleared first. A full send buffer on a non-blocking socket then sets the retry flag, and
  // OpenSSL reports that it wants to write instead of a broken connection.
  BIO_clear_retry_flags(b);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// Built on the first call and shared from then on. If the allocation fails, the null pointer is
// kept as well, and connect_https then ends with CONNECT_TLS_FAILED when it comes to create its
// BIO.
BIO_METHOD* nosig_socket_method() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* sock = BIO_s_socket();
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, nosig_write);
    BIO_meth_set_read(m, BIO_meth_get_read(sock));
    BIO_meth_set_puts(m, BIO_meth_get_puts(sock));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(sock));
    BIO_meth_set_create(m, BIO_meth_get_create(sock));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(sock));
    return m;
  }();
  return method;
}

// Feeds the generator from the kernel until it reports being seeded (bounded).
void seed_random() {
  for (int attempt = 0; RAND_status() != 1; ++attempt) {
    if (attempt >= kSeedAttempts) {
      ZERR("random generator not seeded after %d attempts", attempt);
      return;
    }
    unsigned char buf[32];
    ssize_t n = getrandom(buf, sizeof buf, GRND_NONBLOCK);
    if (n > 0) {
      // Credits every kernel byte as a full byte of entropy; after a short read the loop simply
      // goes round again while RAND_status is not yet 1.
      RAND_add(buf, static_cast<int>(n), static_cast<double>(n));
      OPENSSL_cleanse(buf, sizeof buf);
    } else {
      ZLOG(ZD_API, 1, "waiting for kernel entropy (%s)", std::strerror(errno));
      struct timespec ts = {0, 100 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
}

// Monotonic time, so that setting the wall clock neither stretches nor cuts a running wait.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits at most `ms` (-1: no limit), and never past the thread's WaitBound.
int poll_one(int sock, short events, int64_t ms, short* revents) {
  struct pollfd p = {sock, events, 0};
  int64_t deadline = ms < 0 ? -1 : now_ms() + ms;
  if (t_wait_bound >= 0 && (deadline < 0 || t_wait_bound < deadline)) deadline = t_wait_bound;
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - now_ms();
      if (left < 0) left = 0;
      wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    int rc = poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0) *revents = p.revents;
    return rc;
  }
}

// TLS handshake on a non-blocking socket; each read wait at most 8 seconds, and the whole
// handshake ends by `deadline` (monotonic ms), however the server paces its bytes. 1 on success.
int ssl_connect_nonb(HttpsConnection* conn, int64_t deadline) {
  int flags = fcntl(conn->socket, F_GETFL, 0);
  fcntl(conn->socket, F_SETFL, flags | O_NONBLOCK);
  int rc;
  for (;;) {
    rc = SSL_connect(conn->ssl);
    if (rc == 1) break;
    if (SSL_get_error(conn->ssl, rc) != SSL_ERROR_WANT_READ) break;
    const int64_t left = deadline - now_ms();
    if (left <= 0 || wait_readable_ms(conn->socket, left < kHandshakeWaitMs ? left : kHandshakeWaitMs) != 0) {
      ZERR("SSL_connect timeout");
      break;
    }
  }
  fcntl(conn->socket, F_SETFL, flags);
  return rc;
}

// The system's trusted certificates, parsed once and shared by the contexts of all connections
// (each context loading the bundle itself holds its own parsed copy, close to a megabyte). The
// copy is parsed again when the store's sources change: the variables that name them, or the
// file or the directory itself. Only the process that initialised the library shares it; a
// forked child (a download) loads its own, so it never waits on a lock held across fork.
struct TrustSources {
  std::string file, dir;
  struct stat file_st {};
  struct stat dir_st {};
  bool file_ok = false, dir_ok = false;

  // A variable that is set wins over OpenSSL's built-in path. A path that cannot be examined is
  // recorded as absent, so a file that appears later counts as a change.
  static TrustSources current() {
    TrustSources t;
    const char* f = std::getenv(X509_get_default_cert_file_env());
    const char* d = std::getenv(X509_get_default_cert_dir_env());
    t.file = f ? f : X509_get_default_cert_file();
    t.dir = d ? d : X509_get_default_cert_dir();
    t.file_ok = stat(t.file.c_str(), &t.file_st) == 0;
    t.dir_ok = stat(t.dir.c_str(), &t.dir_st) == 0;
    return t;
  }
  // The change time is compared too, because a file rewritten with the same size and a restored
  // modification time would otherwise pass as unchanged.
  static bool same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }
  // The stat data counts only where the stat call succeeded; two sources that are both absent
  // compare equal.
  bool operator==(const TrustSources& o) const {
    return file == o.file && dir == o.dir && file_ok == o.file_ok && dir_ok == o.dir_ok &&
           (!file_ok || same(file_st, o.file_st)) && (!dir_ok || same(dir_st, o.dir_st));
  }
};

std::atomic<pid_t> g_tls_pid{0};  // set by ssl_library_init, before any thread starts
Mutex g_trust_mutex;
X509_STORE* g_trust GUARDED_BY(g_trust_mutex) = nullptr;
TrustSources g_trust_sources GUARDED_BY(g_trust_mutex);

// A reference to the shared store (the caller owns it), or null when it cannot be had here.
X509_STORE* shared_trust_store() {
  const pid_t owner = g_tls_pid.load();
  if (owner == 0 || getpid() != owner) return nullptr;
  MutexLock lock(g_trust_mutex);
  TrustSources now = TrustSources::current();
  if (g_trust == nullptr || !(now == g_trust_sources)) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr || X509_STORE_set_default_paths(store) != 1) {
      X509_STORE_free(store);
      return nullptr;
    }
    X509_STORE_free(g_trust);  // contexts still using the old copy keep their own references
    g_trust = store;
    g_trust_sources = now;
  }
  return X509_STORE_up_ref(g_trust) == 1 ? g_trust : nullptr;
}

bool is_ipv4_literal(const char* host) {
  struct in_addr a;
  return inet_pton(AF_INET, host, &a) == 1;
}

void print_ssl_errors() { ERR_print_errors_fp(stderr); }

}  // namespace

void ssl_library_init() {
  // Default start, then the TLS and crypto error texts, so that the error dump on standard error
  // names each failure.
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  // Until this is set, the owner 0 makes shared_trust_store return null and each context loads its
  // own certificates.
  g_tls_pid.store(getpid());
  RAND_poll();
  seed_random();
  // Builds the shared method at start-up; later calls only fetch the pointer.
  nosig_socket_method();
  ZLOG(ZD_API, 1, "initialize ssl library");
}

// Overwrites the handles without releasing them, so an open connection must go through close_https
// first.
void https_conn_init(HttpsConnection* conn) {
  conn->socket = -1;
  conn->ssl = nullptr;
  conn->ctx = nullptr;
}

// A null or empty URL leaves *port as the caller set it; otherwise the port comes from the scheme,
// 443 when there is none, and a port in the URL overrides it. "myhost:8443/x" gives host "myhost",
// port 8443 and path "/x". Without a slash the path stays empty.
void parse_url(const char* url, char* host, size_t host_size, char* path, int* port, size_t path_size) {
  if (host_size) std::memset(host, 0, host_size);
  if (path_size) std::memset(path, 0, path_size);
  if (url == nullptr || url[0] == '\0') return;
  *port = 443;
  if (std::strncmp(url, "http://", 7) == 0) {
    url += 7;
    *port = 80;
  } else if (std::strncmp(url, "https://", 8) == 0) {
    url += 8;
  } else if (std::strncmp(url, "ftp://", 6) == 0) {
    url += 6;
    *port = 21;
  }
  const char* slash = std::strchr(url, '/');
  size_t hlen = slash ? static_cast<size_t>(slash - url) : std::strlen(url);
  // The precision of %.*s is an int, hence the clamp on the length.
  if (host_size) std::snprintf(host, host_size, "%.*s", static_cast<int>(hlen < INT_MAX ? hlen : INT_MAX), url);
  if (slash && path_size) std::snprintf(path, path_size, "%s", slash);
  char* colon = host_size ? std::strchr(host, ':') : nullptr;
  if (colon != nullptr) {
    *colon = '\0';
    // A number out of range gives port 0 (70000, for example), and so does a colon with no digits
    // after it.
    long v = std::strtol(colon + 1, nullptr, 10);
    *port = (v >= 0 && v <= 65535) ? static_cast<int>(v) : 0;
  }
}

// A negative time means no wait here, whereas poll_one would take it as no limit. An error or
// hang-up on the socket also counts as readable, so the read that follows is what reports it.
int wait_readable_ms(int sock, int64_t ms) {
  short rev = 0;
  return poll_one(sock, POLLIN, ms < 0 ? 0 : ms, &rev) > 0 ? 0 : -1;
}

int wait_readable(int sock, int seconds) { return wait_readable_ms(sock, static_cast<int64_t>(seconds) * 1000); }

int connect_nonb(int sock, const struct sockaddr_in* addr, int timeout_s) {
  return connect_nonb_ms(sock, addr, timeout_s > 0 ? static_cast<int64_t>(timeout_s) * 1000 : -1);
}

int connection_setup_seconds() {
  const int t = settings_get_int(&DaemonSettings::conn_timeout);
  return t > 0 ? t : kDefaultSetupSeconds;
}

WaitBound::WaitBound(int64_t ms) : outer_(t_wait_bound) {
  const int64_t end = now_ms() + (ms > 0 ? ms : 0);
  t_wait_bound = outer_ >= 0 && outer_ < end ? outer_ : end;
}

WaitBound::~WaitBound() { t_wait_bound = outer_; }

int connect_nonb_ms(int sock, const struct sockaddr_in* addr, int64_t timeout_ms) {
  std::string mss = settings_get(&DaemonSettings::tcp_mss);
  if (!mss.empty()) {
    int v = std::atoi(mss.c_str());
    if (v > 512 && v < 1420) setsockopt(sock, IPPROTO_TCP, TCP_MAXSEG, &v, sizeof v);
  }
  int flags = fcntl(sock, F_GETFL, 0);
  fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  if (connect(sock, reinterpret_cast<const struct sockaddr*>(addr), sizeof *addr) == 0) {
    fcntl(sock, F_SETFL, flags);
    return 0;
  }
  if (errno != EINPROGRESS) return -1;
  short rev = 0;
  int rc = poll_one(sock, POLLOUT, timeout_ms, &rev);
  if (rc == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (rc < 0) return -1;
  if (!(rev & (POLLOUT | POLLERR | POLLHUP))) {
    std::fprintf(stderr, "select error: sockfd not set\n");
    return -1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  fcntl(sock, F_SETFL, flags);
  return 0;
}

int connect_https(HttpsConnection* conn, const char* url) {
  char host[kUrlHostSize];
  char path[kUrlPathSize];
  int port = 443;
  parse_url(url, host, sizeof host, path, &port, sizeof path);
  https_conn_init(conn);
  if (conn->server_addr.sin_addr.s_addr == 0) {
    int rc = dns_resove(host, conn, nullptr, 0);
    if (rc != 0) return rc;
  }
  conn->socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (conn->socket < 0) {
    ZERR("Socket Error: %s", std::strerror(errno));
    conn->socket = -1;
    return CONNECT_NO_SOCKET;
  }
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr = conn->server_addr.sin_addr;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // One limit over the set-up as a whole, TCP connect and TLS handshake.
  const int64_t setup_end = now_ms() + static_cast<int64_t>(connection_setup_seconds()) * 1000;
  if (connect_nonb_ms(conn->socket, &sa, setup_end - now_ms()) != 0) {
    ZERR("Connect %s:%d Error: %s", host, port, std::strerror(errno));
    close_https(conn);
    res_init();
    conn->server_addr.sin_addr.s_addr = 0;
    return CONNECT_TCP_FAILED;
  }
  ZLOG(ZD_API, 1, "%d tcp connect success, then start ssl ....", static_cast<int>(getpid()));

  conn->ctx = SSL_CTX_new(TLS_client_method());
  if (conn->ctx == nullptr) {
    ZERR("SSL_CTX_new Error");
    close_https(conn);
    return CONNECT_TLS_FAILED;
  }
  // The server must prove itself: a chain to the system's trusted store and the URL's host name.
  if (X509_STORE* trust = shared_trust_store())
    SSL_CTX_set_cert_store(conn->ctx, trust);  // takes the reference
  else
    SSL_CTX_set_default_verify_paths(conn->ctx);
  SSL_CTX_set_verify(conn->ctx, SSL_VERIFY_PEER, nullptr);
  conn->ssl = SSL_new(conn->ctx);
  if (conn->ssl == nullptr) {
    ZERR("SSL_new Error");
    close_https(conn);
    return CONNECT_TLS_FAILED;
  }
  bool name_ok;
  if (is_ipv4_literal(host)) {
    name_ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn->ssl), host) == 1;
  } else {
    name_ok = SSL_set1_host(conn->ssl, host) == 1 && SSL_set_tlsext_host_name(conn->ssl, host) == 1;
  }
  BIO* bio = nosig_socket_method() ? BIO_new(nosig_socket_method()) : nullptr;
  if (!name_ok || bio == nullptr) {
    BIO_free(bio);
    ZERR("SSL_set_fd Error");
    close_https(conn);
    return CONNECT_TLS_FAILED;
  }
  BIO_set_fd(bio, conn->socket, BIO_NOCLOSE);
  SSL_set_bio(conn->ssl, bio, bio);
  ZLOG(ZD_API, 8, "ssl set fd ok, then start connecting ssl....");
  if (ssl_connect_nonb(conn, setup_end) == 1) {
    ZLOG(ZD_API, 1, "%d ssl connect ok", static_cast<int>(getpid()));
    return RESULT_OK;
  }
  ZERR("SSL_connect Error");
  print_ssl_errors();
  close_https(conn);
  return CONNECT_TLS_FAILED;
}

void close_https(HttpsConnection* conn) {
  // Makes a second call harmless, and lets callers close without checking first.
  if (conn->socket == -1) return;
  ZLOG(ZD_API, 8, "%d will shutdown ssl %p", static_cast<int>(getpid()), static_cast<void*>(conn->ssl));
  if (conn->ssl != nullptr) {
    // A close notification to a peer that is gone must neither block nor stay queued.
    int flags = fcntl(conn->socket, F_GETFL, 0);
    fcntl(conn->socket, F_SETFL, flags | O_NONBLOCK);
    // Called once: it sends our notification and does not wait for the peer's.
    SSL_shutdown(conn->ssl);
    // SSL_get_error also looks at this thread's queue, so an entry left here could spoil the
    // verdict on the next connection.
    ERR_clear_error();
  }
  close(conn->socket);
  if (conn->ssl != nullptr) SSL_free(conn->ssl);
  if (conn->ctx != nullptr) SSL_CTX_free(conn->ctx);
  https_conn_init(conn);
}

int tcp_state(int sock) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

int check_https_alive(HttpsConnection* conn) {
  if (conn->socket == -1) return -1;
  int state = tcp_state(conn->socket);
  // When the kernel will not tell the state, the connection is kept and the next transfer finds
  // out.
  if (state < 0) return 0;
  if (state == TCP_CLOSE_WAIT) {
    close_https(conn);
    return -1;
  }
  return 0;
}

int connect_http(const char* host, int port) {
  char ip[kDnsIpTextSize];
  if (dns_resove(host, nullptr, ip, sizeof ip) != 0) return -1;
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    ZERR("Socket Error: %s", std::strerror(errno));
    return -1;
  }
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (connect_nonb_ms(sock, &sa, static_cast<int64_t>(connection_setup_seconds()) * 1000) != 0) {
    ZERR("Connect %s:%d Error: %s", host, port, std::strerror(errno));
    close(sock);
    res_init();
    return -1;
  }
  return sock;
}
