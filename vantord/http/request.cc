// SPDX-License-Identifier: MIT
#include "vantord/http/request.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <openssl/err.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "vantord/core/file_replace.h"
#include "vantord/core/owners.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/digest/encoding.h"
#include "vantord/http/log_mask.h"

namespace {

// Room for the base64 text and its NUL: 511 characters hold 127 groups of four, so 381 bytes of
// credential.
constexpr size_t kCredentialB64Size = 512;

// Appends to a bounded buffer; false once the text no longer fits.
struct Writer {
  char* buf;
  size_t size;
  size_t used = 0;
  bool ok = true;
  // Failure is sticky: after one piece does not fit, later calls do nothing, so construct_request
  // needs to look at ok only once at the end.
  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    if (!ok) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + used, size - used, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, without the NUL. With size 10 and used 6, four bytes
    // are left: n = 3 fits, while n = 4 fails because the NUL has no room.
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      ok = false;
      return;
    }
    used += static_cast<size_t>(n);
  }
};

// Monotonic, so that setting the system clock during a reception neither shortens nor stretches
// its deadline.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Searches by length, because received bytes carry no NUL at their end and may contain one.
const char* find_n(const char* hay, size_t len, const char* needle) {
  size_t n = std::strlen(needle);
  if (n == 0 || len < n) return nullptr;
  return static_cast<const char*>(memmem(hay, len, needle, n));
}

// The first header `name` (with its colon) at the start of a line within len bytes, any case:
// the offset just past the colon, or -1.
long find_header(const char* buf, size_t len, const char* name) {
  size_t n = std::strlen(name);
  for (size_t i = 0; i + n <= len; ++i) {
    // Only the start of the buffer or the byte after a newline counts as a line start, so
    // "X-Location:" is not taken for "location:".
    if (i > 0 && buf[i - 1] != '\n') continue;
    if (strncasecmp(buf + i, name, n) == 0) return static_cast<long>(i + n);
  }
  return -1;
}

// One read source: a TLS connection or a plain socket. read() gives the bytes read, 0 at the end
// or on an error, -1 when nothing is there yet (wait and try again).
struct Source {
  int sock;
  SSL* ssl;

  // Bytes OpenSSL has already decrypted no longer show on the socket, so polling the socket alone
  // could miss them.
  bool pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
  // A plain socket is read without blocking through MSG_DONTWAIT; the TLS branch depends on the
  // caller having set O_NONBLOCK, as recv_tls does.
  int read(char* p, int n) const {
    if (ssl != nullptr) {
      int r = SSL_read(ssl, p, n);
      int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      ZLOG(ZD_API, 8, "SSL_read data len %d, err:%d", r, e);
      if (r > 0) return r;
      return e == SSL_ERROR_WANT_READ ? -1 : 0;
    }
    ssize_t r = recv(sock, p, static_cast<size_t>(n), MSG_DONTWAIT);
    if (r > 0) return static_cast<int>(r);
    // An interrupted read is reported like an empty one, so recv_core waits and retries instead of
    // ending the response.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
    return 0;
  }
  // Whether bytes of the peer's stream are there to be read now; the end of the stream (a close
  // notification, FIN) does not count. Nothing is taken off the stream.
  bool more_waiting() const {
    char c;
    if (ssl != nullptr) {
      if (SSL_pending(ssl) > 0) return true;
      // SSL_peek runs only once the socket is readable. What is readable may be a record without
      // application data, such as a close notification; the peek then returns no byte and the
      // answer is false.
      if (wait_readable_ms(sock, 0) != 0) return false;
      int r = SSL_peek(ssl, &c, 1);
      // A failed peek can leave entries in OpenSSL's error queue, which would make SSL_get_error
      // misjudge a later call on this thread.
      ERR_clear_error();
      return r > 0;
    }
    return recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
};

// Whether every byte reached the file (true without a file).
bool append(FILE* file, const char* p, size_t n) {
  return file == nullptr || n == 0 || std::fwrite(p, 1, n, file) == n;
}

// Works in two phases. Until the header block is settled, reads gather at the front of buf; after
// that the stated length decides between filling buf up to that length and dumping, where buf is
// reused for each piece. The early returns for a timeout, a closed peer or a failed write leave
// end->at_boundary false, so the caller sees that the stream cannot be reused.
int recv_core(const Source& src, char* buf, int size, int timeout_s, FILE* file, int* location_len,
              RecvEnd* end = nullptr) {
  const bool tls = src.ssl != nullptr;
  if (end != nullptr) *end = RecvEnd{};
  if (size <= 0) return 0;
  const int64_t deadline = now_ms() + static_cast<int64_t>(timeout_s > 0 ? timeout_s : 0) * 1000;
  int total = 0;
  long expected = -1;
  long header_len = -1;
  bool settled = false;  // the header block has been examined
  bool dumping = false;
  // Returns what has arrived so far; errno set to ETIMEDOUT is what tells this apart from a peer
  // that closed.
  auto timed_out = [&] {
    errno = ETIMEDOUT;
    if (tls) ZLOG(ZD_FUNCTION, 1, "%d recv https timeout", static_cast<int>(getpid()));
    return total;
  };
  bool waited = false;  // whether the socket was seen readable for the next read
  for (;;) {
    // The budget covers the whole call. A read is tried first; only when nothing is there yet
    // does the call wait, for at most what is left of the budget.
    int64_t left = deadline - now_ms();
    // Past the deadline one more read is still allowed if the socket was just seen readable or
    // OpenSSL holds decrypted bytes, so data that came in time is not thrown away.
    if (left <= 0 && !(waited || src.pending())) return timed_out();
    if (tls) ZLOG(ZD_FUNCTION, 8, "Data is available now!!!");
    waited = false;
    int n;
    if (!dumping) {
      if (total >= size) break;  // the buffer is full before the header block ended
      if (tls)
        ZLOG(ZD_API, 8, "%d SSL_read --start ssl %p total %d, buf_size %d", static_cast<int>(getpid()),
             static_cast<void*>(src.ssl), total, size);
      n = src.read(buf + total, size - total);
    } else {
      // Never asks for more than the rest of this response. With a 200-byte header, a stated body
      // of 10000 and size 4096, expected is 10200; after a first read of 4096, want is 6104, so
      // the next read asks for 4096 and overwrites buf from its start, headers included.
      long want = expected - total;
      n = src.read(buf, want < size ? static_cast<int>(want) : size);
      // A body the file does not take (full, or past the caller's cap) ends the reception.
      if (n > 0 && !append(file, buf, static_cast<size_t>(n))) return total + n;
    }
    if (n == -1) {
      if (wait_readable_ms(src.sock, deadline - now_ms()) != 0) return timed_out();
      waited = true;
      continue;
    }
    if (n <= 0) return total;
    total += n;
    if (!settled) {
      header_len = http_header_end(buf, static_cast<size_t>(total));
      // A header block that announces a length but has not ended yet: read on for its end.
      if (header_len < 0 && total < size && find_header(buf, static_cast<size_t>(total), "content-length:") >= 0)
        continue;
      settled = true;
      // Must come before the length is used: a 302 ends the reception at once, its body is not
      // read, and at_boundary stays false.
      if (check_redirect_n(buf, static_cast<size_t>(total), location_len) == 0) return -2;
      long cl = header_len > 0 ? http_content_length(buf, static_cast<size_t>(header_len)) : -1;
      // Keeps header plus body within int, the type of total; a sum beyond that is treated as if
      // no length had been stated.
      expected = (cl >= 0 && cl <= INT_MAX - header_len) ? header_len + cl : -1;
      if (end != nullptr) end->expected = expected;
      ZLOG(ZD_FUNCTION, 8, "response Content-Length and http header %ld", expected);
      if (expected > size) {
        dumping = true;
        // The part of the body that came with the headers has to be written now, since the next
        // read overwrites it.
        if (!append(file, buf + header_len, static_cast<size_t>(total - header_len))) return total;
        if (tls)
          ZERR("https response(%ld) is too long, buf(%d) is small, dump %d", expected, size, 1);
        else
          ZERR("http response(%ld) is too long, buf(%d) is small, dump %d", expected, size, 1);
      }
    }
    // Without a stated length the reception ends with the read that settled the header block;
    // nothing waits for the peer to close.
    if (expected < 0 || total >= expected) break;
  }
  // Bytes waiting right behind a response of the stated length belong to no request.
  if (end != nullptr) end->at_boundary = expected >= 0 && total == expected && !src.more_waiting();
  ZLOG(ZD_FUNCTION, 8, "totol:%d content_len:%ld buf_size:%d dump:%d", total, expected, size, dumping ? 1 : 0);
  // A response that fitted in buf is written here in one go, while a dumped one has already
  // written its pieces. A timeout or early close returns before this, leaving the file without the
  // body.
  if (!dumping && header_len > 0 && total > header_len)
    append(file, buf + header_len, static_cast<size_t>(total - header_len));
  return total;
}

}  // namespace

// The offset includes the four bytes of the blank line, so it is also where the body starts:
// "HTTP/1.1 200 OK\r\n\r\n" matches at 15 and gives 19.
long http_header_end(const char* buf, size_t len) {
  const char* p = find_n(buf, len, "\r\n\r\n");
  return p ? static_cast<long>(p - buf) + 4 : -1;
}

long http_content_length(const char* buf, size_t header_len) {
  long at = find_header(buf, header_len, "content-length:");
  if (at < 0) return -1;
  size_t i = static_cast<size_t>(at);
  while (i < header_len && (buf[i] == ' ' || buf[i] == '\t')) ++i;
  long v = 0;
  for (; i < header_len && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    int d = buf[i] - '0';
    // Tests before multiplying, so v never overflows: 2147483647 is accepted, while for 2147483648
    // the last step has v = 214748364 above (INT_MAX - 8) / 10 = 214748363 and gives -1.
    if (v > (INT_MAX - d) / 10) return -1;
    v = v * 10 + d;
  }
  return v;
}

int check_redirect_n(char* text, size_t len, int* location_len) {
  if (location_len != nullptr) *location_len = -1;
  if (len < 4 || std::memcmp(text, "HTTP", 4) != 0) return -1;
  const char* blank = static_cast<const char*>(std::memchr(text, ' ', len));
  if (blank == nullptr) return -1;
  size_t i = static_cast<size_t>(blank - text) + 1;
  long status = 0;
  // Stopping at 1000 bounds the number to four digits however many follow. In "HTTP/1.1 302 Found"
  // the first blank is at 8, so the digits are read from 9.
  for (; i < len && text[i] >= '0' && text[i] <= '9' && status < 1000; ++i) status = status * 10 + (text[i] - '0');
  if (status != 302) return 1;
  long end = http_header_end(text, len);
  // If the header block has not ended within len, the whole text is searched for the location.
  size_t block = end > 0 ? static_cast<size_t>(end) : len;
  long at = find_header(text, block, "location:");
  if (at < 0) return 0;
  size_t start = static_cast<size_t>(at);
  if (start < len && text[start] == ' ') ++start;
  const char* crlf = find_n(text + start, len - start, "\r\n");
  if (crlf == nullptr) return 1;
  size_t n = static_cast<size_t>(crlf - (text + start));
  // Source and target lie in the same buffer and may overlap, hence memmove. The NUL stays inside
  // len because the CR and LF that ended the value lay behind it.
  std::memmove(text, text + start, n);
  text[n] = '\0';
  if (location_len != nullptr) *location_len = static_cast<int>(n);
  return 0;
}

int construct_request(char* req, size_t req_size, const char* method, const char* path, const char* body,
                      const char* auth) {
  Writer w{req, req_size};
  w.add("%s %s HTTP/1.1\n", method, path);
  w.add("Host: %s\n", settings_get(&DaemonSettings::api_server).c_str());
  std::string cred;
  bool have = false;
  // Only the beginning of auth is compared. The credential takes the "user:password" form of Basic
  // authentication; for both token kinds the password part is empty.
  if (std::strncmp(auth, "KEY", 3) == 0) {
    cred = settings_get(&DaemonSettings::device_key) + ":x-auth-device";
    have = true;
  } else if (std::strncmp(auth, "TOKEN", 5) == 0) {
    std::string t = settings_get(&DaemonSettings::active_token);
    // With an active_token under two characters the request is still built, just without an
    // Authorization line.
    if (t.size() >= 2) {
      cred = t + ":";
      have = true;
    } else {
      ZLOG(ZD_API, 1, "active_token doesn't config");
    }
  } else if (std::strncmp(auth, "pass_TOKEN", 10) == 0) {
    cred = settings_get(&DaemonSettings::token) + ":";
    have = true;
  }
  if (have) {
    char enc[kCredentialB64Size] = {};
    base64_encode(cred.data(), cred.size(), enc, sizeof enc - 1);
    if (std::strlen(enc) > 1) w.add("Authorization: Basic %s\n", enc);
  }
  w.add("User-Agent:Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\n");
  if (std::strncmp(method, "GET", 3) == 0)
    w.add("Accept: */*\nAccept-Language: zh-cn\nAccept-Encoding: gzip, deflate\n");
  else
    w.add("Content-Type:application/x-www-form-urlencoded\n");
  // This line and Content-Length end in CR LF, so with the empty line that follows the header
  // block closes with "\r\n\r\n" whether or not there is a body.
  w.add("Connection: keep-alive\r\n");
  if (body != nullptr) w.add("Content-Length: %zu\r\n", std::strlen(body));
  w.add("\r\n%s", body ? body : "");
  if (!w.ok) {
    ZERR("%s request with a path of %zu characters does not fit in %zu bytes", method, std::strlen(path), req_size);
    // A truncated request must not be sent by a caller that overlooks the -1, so the buffer is
    // left as an empty string.
    if (req_size) req[0] = '\0';
    return -1;
  }
  return 0;
}

int send_https_buf(HttpsConnection* conn, const char* bytes, size_t len) {
  if (conn->socket == -1 || conn->ssl == nullptr) {
    ZERR("https doesn't connected");
    return -1;
  }
  size_t sent = 0;
  while (sent < len) {
    // SSL_write takes its length as an int, so a longer buffer goes out in pieces of at most
    // INT_MAX bytes.
    size_t chunk = len - sent < INT_MAX ? len - sent : INT_MAX;
    int n = SSL_write(conn->ssl, bytes + sent, static_cast<int>(chunk));
    if (n < 1) {
      ZERR("SSL_write Error");
      return -1;
    }
    sent += static_cast<size_t>(n);
    zd_log_msg("%zu bytes send OK!", sent);
  }
  return 0;
}

int send_https(HttpsConnection* conn, const char* text) { return send_https_buf(conn, text, std::strlen(text)); }

int send_http_buf(int sock, const char* bytes, size_t len) {
  if (sock <= 0) {
    ZERR("http doesn't connected");
    return -1;
  }
  size_t sent = 0;
  while (sent < len) {
    // send may accept only part of the data; the loop goes on from the first byte not yet taken.
    // MSG_NOSIGNAL turns a closed peer into an error return.
    ssize_t n = send(sock, bytes + sent, len - sent, MSG_NOSIGNAL);
    if (n < 1) {
      if (n < 0 && errno == EINTR) continue;
      ZERR("send Error");
      return -1;
    }
    sent += static_cast<size_t>(n);
    zd_log_msg("%zu bytes send OK!", sent);
  }
  return 0;
}

int send_http(int sock, const char* text) { return send_http_buf(sock, text, std::strlen(text)); }

namespace {

int recv_tls(HttpsConnection* conn, char* buf, int size, int timeout_s, FILE* file, int* location_len, RecvEnd* end) {
  if (conn->socket == -1 || conn->ssl == nullptr) {
    // recv_core, which otherwise resets end, is not reached on this path, so values from an
    // earlier response are cleared here.
    if (end != nullptr) *end = RecvEnd{};
    return 0;
  }
  // Non-blocking while receiving, so that a record cut short by the peer cannot hold a read.
  int flags = fcntl(conn->socket, F_GETFL, 0);
  fcntl(conn->socket, F_SETFL, flags | O_NONBLOCK);
  int rc = recv_core(Source{conn->socket, conn->ssl}, buf, size, timeout_s, file, location_len, end);
  int saved = errno;
  // The old flags come back because send_https_buf takes any SSL_write result below 1 as a failure
  // and does not wait for room. errno is kept across the call so that ETIMEDOUT still reaches the
  // caller.
  fcntl(conn->socket, F_SETFL, flags);
  errno = saved;
  return rc;
}

}  // namespace

bool https_unread_waiting(HttpsConnection* conn) {
  if (conn->socket == -1 || conn->ssl == nullptr) return false;
  // Non-blocking, so that a record that has only begun to arrive cannot hold the look.
  int flags = fcntl(conn->socket, F_GETFL, 0);
  fcntl(conn->socket, F_SETFL, flags | O_NONBLOCK);
  bool waiting = Source{conn->socket, conn->ssl}.more_waiting();
  fcntl(conn->socket, F_SETFL, flags);
  return waiting;
}

int recv_https_with_location(HttpsConnection* conn, char* buf, int size, int timeout_s, FILE* file, int* location_len) {
  return recv_tls(conn, buf, size, timeout_s, file, location_len, nullptr);
}

// The location's length is dropped, but a 302 still shows as -2 with the location at the start of
// buf.
int recv_https_end(HttpsConnection* conn, char* buf, int size, int timeout_s, FILE* file, RecvEnd* end) {
  int loc;
  return recv_tls(conn, buf, size, timeout_s, file, &loc, end);
}

int recv_http_with_location(int sock, char* buf, int size, int timeout_s, FILE* file, int* location_len) {
  if (sock <= 0) return 0;
  return recv_core(Source{sock, nullptr}, buf, size, timeout_s, file, location_len);
}

int recv_https(HttpsConnection* conn, char* buf, int size, int timeout_s, FILE* file) {
  int loc;
  return recv_https_with_location(conn, buf, size, timeout_s, file, &loc);
}

int recv_http(int sock, char* buf, int size, int timeout_s, FILE* file) {
  int loc;
  return recv_http_with_location(sock, buf, size, timeout_s, file, &loc);
}

int https_handle_request_save_header(HttpsConnection* conn, const char* request, const char* save_path,
                                     json_object** json, char* header_copy) {
  if (json != nullptr) *json = nullptr;
  if (conn->socket == -1) {
    ZERR("https doesn't connected");
    return EXCHANGE_NOT_CONNECTED;
  }
  zd_log_msg("*********send request*********");
  zd_log_msg("%s", mask_secrets(request, std::strlen(request)).c_str());
  if (send_https(conn, request) != 0) {
    ZERR("send_https fail");
    close_https(conn);
    return RESULT_NOT_SENT;
  }
  // A body kept in a file replaces the file only once it is whole: a failed, cut or dropped reply
  // leaves the previous file as it was.
  const bool saving = save_path != nullptr;
  static_assert(kApiResponseSize > 0);
  char buf[kApiResponseSize];
  RecvEnd reply_end;
  int n = recv_https_end(conn, buf, kApiResponseSize, kApiTimeoutSeconds, nullptr, &reply_end);
  if (n <= 0) {
    ZERR("%d recv_https fail", static_cast<int>(getpid()));
    close_https(conn);
    return EXCHANGE_RECEIVE_FAILED;
  }
  if (!reply_end.at_boundary) {
    ZERR("response of %d bytes (stated %ld) ends at no reply boundary, connection closed", n, reply_end.expected);
    close_https(conn);
  }
  // The response is what its length states; bytes read past it went with the connection.
  if (reply_end.expected >= 0 && n > reply_end.expected) n = static_cast<int>(reply_end.expected);
  // A body that is kept in a file must be whole: a dropped or cut one leaves nothing to keep.
  const bool cut_short = reply_end.expected >= 0 && n < reply_end.expected;
  if (n >= kApiResponseSize) {
    ZERR("recv response(%d) is too long", n);
    zd_log_msg("*********recv response(%d) too long, drop it*********", n);
    return saving ? EXCHANGE_RECEIVE_FAILED : RESULT_OK;
  }
  if (saving && cut_short) {
    ZERR("response cut short at %d of %ld bytes, %s not written", n, reply_end.expected, save_path);
    return EXCHANGE_RECEIVE_FAILED;
  }
  buf[n] = '\0';
  zd_log_msg("*********recv response*********");
  zd_log_msg("%s", mask_secrets(buf, static_cast<size_t>(n)).c_str());
  long end = http_header_end(buf, static_cast<size_t>(n));
  const char* body = buf;
  if (end > 0) {
    body = buf + end;
    if (header_copy != nullptr) {
      size_t h =
          static_cast<size_t>(end - 4) < kHeaderCopySize - 1 ? static_cast<size_t>(end - 4) : kHeaderCopySize - 1;
      std::memcpy(header_copy, buf, h);
      header_copy[h] = '\0';
    }
  }
  size_t body_len = static_cast<size_t>(n - (body - buf));
  if (saving && replace_file(save_path, std::string_view(body, body_len), 0644) != 0) {
    ZERR("create file error: %s", std::strerror(errno));
    return EXCHANGE_RECEIVE_FAILED;
  }
  if (json != nullptr) {
    json_tokener* tok = json_tokener_new();
    JsonPtr obj(tok ? json_tokener_parse_ex(tok, body, static_cast<int>(body_len)) : nullptr);
    if (tok && json_tokener_get_error(tok) != json_tokener_success) obj.reset();
    if (tok) json_tokener_free(tok);
    if (!obj)
      ZERR("parse response failed, isn't json format");
    else
      *json = obj.release();
  }
  return RESULT_OK;
}

int https_handle_request(HttpsConnection* conn, const char* request, const char* save_path, json_object** json) {
  return https_handle_request_save_header(conn, request, save_path, json, nullptr);
}
