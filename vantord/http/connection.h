// SPDX-License-Identifier: MIT
// Client connections of the HTTP client: TLS and plain TCP over IPv4, each wait bounded.
#pragma once
#include <netinet/in.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

#include "vantord/core/result.h"  // the CONNECT_ codes

// One client connection. socket -1 means not connected (and then no TLS handles are held).
// server_addr caches the resolved server address (sin_addr 0: not resolved yet); it survives
// https_conn_init and close_https.
struct HttpsConnection {
  int32_t socket = -1;
  struct sockaddr_in server_addr {};
  SSL* ssl = nullptr;
  SSL_CTX* ctx = nullptr;
};

constexpr size_t kUrlHostSize = 256;
constexpr size_t kUrlPathSize = 1024;

// Once at start-up, before any thread starts: library init, error texts, random seeding.
void ssl_library_init();

void https_conn_init(HttpsConnection* conn);
// 0 connected, 11 no socket, 12 name not resolved, 13 TCP connect failed, 14 TLS failure. The
// TCP connect and the handshake end within connection_setup_seconds() together.
int connect_https(HttpsConnection* conn, const char* url);
void close_https(HttpsConnection* conn);
// 0 when the connection may be used; -1 when not connected or just closed because the server
// closed its side (CLOSE_WAIT).
int check_https_alive(HttpsConnection* conn);
// The kernel's TCP state of a socket (TCP_ESTABLISHED, TCP_CLOSE_WAIT, ...), or -1.
int tcp_state(int sock);

// A connected plain TCP socket (> 0), or -1.
int connect_http(const char* host, int port);

// Splits a URL into host (at most host_size - 1 chars), path (at most path_size - 1) and port.
void parse_url(const char* url, char* host, size_t host_size, char* path, int* port, size_t path_size);

// Non-blocking connect with a limit in seconds (0: no limit); 0, or -1 with errno set.
int connect_nonb(int sock, const struct sockaddr_in* addr, int timeout_s);
// The same with a limit in milliseconds (below 0: no limit).
int connect_nonb_ms(int sock, const struct sockaddr_in* addr, int64_t timeout_ms);

// The limit of one connection's set-up as a whole (TCP connect, and for TLS the handshake), the
// same for every connection: the setting conn_timeout in seconds, 15 when it is not above 0.
int connection_setup_seconds();

// While it lives, every wait of this thread's connections, name lookups and exchanges ends by
// one deadline `ms` from now (or an earlier one already in force): a sequence of requests that
// must be over within that time.
class WaitBound {
 public:
  explicit WaitBound(int64_t ms);
  ~WaitBound();
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

 private:
  int64_t outer_;
};
// 0 when the socket became readable within the time, -1 otherwise.
int wait_readable(int sock, int seconds);
int wait_readable_ms(int sock, int64_t ms);
