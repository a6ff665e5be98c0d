// SPDX-License-Identifier: MIT
#include "vantord/http/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vantord/core/owners.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/http/connection.h"
#include "vantord/http/dns.h"
#include "vantord/http/log_mask.h"
#include "vantord/http/request.h"

namespace {

constexpr int kDownloadBufferSize = 2048;
constexpr int kDownloadTimeoutSeconds = 1200;
constexpr size_t kRedirectPathMax = kUrlPathSize - 1;
constexpr int kMaxRedirectsFollowed = 4;  // a 302 after this many followed ones ends the download

// A download's connection: TLS or a plain socket.
struct Transport {
  // Decides which member is in use: conn when true, sock when false.
  bool tls;
  HttpsConnection conn;
  int sock = -1;

  int send(const char* text) { return tls ? send_https(&conn, text) : send_http(sock, text); }
  int recv(char* buf, FILE* file, int* location_len) {
    return tls ? recv_https_with_location(&conn, buf, kDownloadBufferSize, kDownloadTimeoutSeconds, file, location_len)
               : recv_http_with_location(sock, buf, kDownloadBufferSize, kDownloadTimeoutSeconds, file, location_len);
  }
  void close_connection() {
    if (tls) {
      close_https(&conn);
    } else if (sock > 0) {
      close(sock);
      sock = -1;
    }
  }
};

// The package file as a stream that takes at most `left` more bytes; a write past them fails,
// which ends the reception (at the next flush of the buffer). The body arrives 2048 bytes at a
// time; the stream's buffer gathers eight of those reads for one write to the file (one write a
// read made the transfer slower than wget's).
constexpr size_t kFileBufferSize = 16384;

struct CappedFile {
  int fd;
  long long left;  // < 0: no cap
  char buffer[kFileBufferSize];
};

// Repeats partial writes until the allowed part is stored. When the cap cuts a block, the count
// returned is smaller than size, which the stream treats as an error.
ssize_t capped_write(void* cookie, const char* buf, size_t size) {
  auto* c = static_cast<CappedFile*>(cookie);
  size_t n = size;
  if (c->left >= 0 && static_cast<unsigned long long>(c->left) < n) n = static_cast<size_t>(c->left);
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(c->fd, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (c->left >= 0) c->left -= static_cast<long long>(done);
  return done > 0 ? static_cast<ssize_t>(done) : -1;
}

// Runs when the stream is closed and ends the life of both the descriptor and the CappedFile.
int capped_close(void* cookie) {
  auto* c = static_cast<CappedFile*>(cookie);
  int rc = close(c->fd);
  delete c;
  return rc;
}

FILE* open_capped(const char* path, long long max_size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  auto* c = new CappedFile{fd, max_size >= 0 ? max_size + 1 : -1, {}};
  cookie_io_functions_t io{};
  io.write = capped_write;
  io.close = capped_close;
  FILE* f = fopencookie(c, "w", io);
  if (f == nullptr) {
    close(fd);
    delete c;
    return nullptr;
  }
  setvbuf(f, c->buffer, _IOFBF, sizeof c->buffer);
  return f;
}

bool build_request(char* req, const char* path, const char* host) {
  int n = std::snprintf(req, kDownloadBufferSize,
                        "GET %s HTTP/1.0\r\nHost: %s\r\nConnection: Keep-Alive\r\nAccept: */*\r\n\r\n", path, host);
  // snprintf returns the length the full text needs; 2048 or more means that the request was cut
  // and must not be sent.
  return n > 0 && n < kDownloadBufferSize;
}

int download(const char* url, const char* file_path, bool tls, long long max_size) {
  // Opened first, so an existing file is emptied even when the connection then fails.
  FilePtr file(open_capped(file_path, max_size));
  if (!file) {
    ZERR("open file %s error: %s", file_path, std::strerror(errno));
    return -1;
  }
  char host[kUrlHostSize];
  char path[kUrlPathSize];
  int port = tls ? 443 : 80;
  Transport t{tls, {}, -1};
  if (tls) {
    https_conn_init(&t.conn);
    t.conn.server_addr.sin_addr.s_addr = 0;
    if (connect_https(&t.conn, url) != 0) {
      ZERR("failed connect %s", url);
      // connect_https has already released what it opened, so there is no connection to close.
      return -3;
    }
  } else {
    parse_url(url, host, sizeof host, path, &port, sizeof path);
    char ip[kDnsIpTextSize];
    // Looked up here so that an unknown host gives -2; connect_http, which then gets the dotted
    // address, returns -1 for either failure.
    if (dns_resove(host, nullptr, ip, sizeof ip) != 0) return -2;
    t.sock = connect_http(ip, port);
    if (t.sock < 0) return -3;
  }
  // Needed for TLS too, since connect_https keeps its parsed host and path to itself.
  parse_url(url, host, sizeof host, path, &port, sizeof path);
  char req[kDownloadBufferSize];
  int result = 0;
  if (!build_request(req, path, host)) result = -4;
  for (int redirect_times = 0; result == 0;) {
    zd_log_msg("*********send request*********");
    // The log shows secret values starred out: "token=abc" in a query appears as "token=***".
    zd_log_msg("%s", mask_secrets(req, std::strlen(req)).c_str());
    if (t.send(req) != 0) {
      result = -4;
      break;
    }
    int location_len = -1;
    int n = t.recv(req, file.get(), &location_len);
    if (n > 0) {
      ZLOG(ZD_FUNCTION, 5, "download %s to %s size %d", url, file_path, n);
      break;
    }
    if (n != -2) break;  // nothing within the budget, or a read error: the exchange ended
    // Redirects met with the counter at 0 to 3 are followed; the fifth finds it at 4 and ends the
    // download with -2.
    if (redirect_times >= kMaxRedirectsFollowed) {
      ZLOG(ZD_FUNCTION, 5, "got 302 redirect, redirect_times = %d, drops", redirect_times);
      result = -2;
      break;
    }
    // The location goes to a buffer of its own before the request buffer is rebuilt.
    if (location_len < 0 || static_cast<size_t>(location_len) > kRedirectPathMax) {
      ZERR("got 302 redirect without a usable location (%d)", location_len);
      result = -2;
      break;
    }
    char location[kRedirectPathMax + 1];
    std::memcpy(location, req, static_cast<size_t>(location_len));
    location[location_len] = '\0';
    // The location is used as the request path, with the host unchanged.
    if (!build_request(req, location, host)) {
      result = -4;
      break;
    }
    ++redirect_times;
    ZLOG(ZD_FUNCTION, 5, "got 302 redirect, try get %s", location);
  }
  // Closes the stream, and with it the file, before the caller gets the result and examines the
  // content.
  file.reset();
  t.close_connection();
  return result;
}

}  // namespace

int http_get_file(const char* url, const char* path, long long max_size) {
  return download(url, path, false, max_size);
}

int https_get_file(const char* url, const char* path, long long max_size) {
  return download(url, path, true, max_size);
}

// The scheme is matched in lower case only; with any other prefix the target file is not touched.
int get_file(const char* url, const char* path, long long max_size) {
  if (std::strncmp(url, "http://", 7) == 0) return http_get_file(url, path, max_size);
  if (std::strncmp(url, "https://", 8) == 0) return https_get_file(url, path, max_size);
  return -1;
}
