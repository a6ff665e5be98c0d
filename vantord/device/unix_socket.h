// SPDX-License-Identifier: MIT
// The three Unix datagram socket primitives of the daemon's local channels.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Longest socket path (without its NUL) that fits sockaddr_un.
constexpr size_t kUnixPathMax = 107;
// Size of a sender-path buffer for recvUnixSocket.
constexpr size_t kUnixPathBuf = 108;

// Creates a Unix datagram socket bound at `path` (any file there is removed first), close-on-exec,
// its socket file mode 0600 so that only the owner (root on the appliance) can send to it.
// The descriptor, -1 when the socket cannot be created, -2 when it cannot be bound (including a
// path longer than kUnixPathMax).
int bindUnixSocket(const char* path);

// Sends one datagram to the socket at `path`: the byte count, or -1 when the path is absent,
// empty or too long, or the send fails. It never waits on the peer: when the peer's queue is
// full (a peer that reads nothing) the send is tried again for at most kSendRetryMs (not at all
// when this thread found the same peer full within the last second or so), then the datagram is
// dropped (-1, errno EAGAIN), counted and logged (one line a minute at most).
ssize_t sendUnixSocket(int fd, const char* path, const void* data, size_t len);
constexpr int kSendRetryMs = 20;

// Datagrams dropped by sendUnixSocket since the start, for the service's status.
uint64_t unix_send_drops();

// Receives one datagram of at most `size` bytes. When the count is above 0, `from` (kUnixPathBuf
// bytes) receives the sender's socket path, NUL-terminated; it is empty for a sender that is not
// bound to a path (unnamed or abstract), which therefore cannot be answered. Returns the count.
ssize_t recvUnixSocket(int fd, void* buf, size_t size, char* from);
