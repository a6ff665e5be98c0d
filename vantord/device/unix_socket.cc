// SPDX-License-Identifier: MIT
#include "vantord/device/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "vantord/core/clock.h"
#include "vantord/core/zd_log/fixed_places.h"
#include "vantord/core/zd_log/zd_log.h"

static_assert(sizeof(sockaddr_un::sun_path) == kUnixPathBuf);

namespace {

// Fills `addr` for `path`; the address length, or 0 when the path does not fit.
socklen_t make_addr(const char* path, sockaddr_un* addr) {
  size_t n = std::strlen(path);
  if (n == 0 || n > kUnixPathMax) return 0;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path, n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
}

constexpr int kRetryStepMs = 5;
constexpr int64_t kDropLogSpacing = 60;  // seconds between two lines about drops

std::atomic<uint64_t> g_drops{0};
// The last peer this thread found full, and when: a peer that stays full (a flood of requests
// from a client that reads nothing) costs no further retries while it was full a moment ago.
thread_local std::string t_full_peer;
thread_local int64_t t_full_at = 0;
std::atomic<int64_t> g_drop_logged{0};  // monotonic seconds of the last line

void note_drop(const char* path) {
  const uint64_t total = g_drops.fetch_add(1) + 1;
  const int64_t now = monotonic_seconds();
  int64_t last = g_drop_logged.load();
  if (now - last < kDropLogSpacing || !g_drop_logged.compare_exchange_strong(last, now)) return;
  ZERR("datagram to %s dropped: its queue is full (%llu dropped in all)", path, static_cast<unsigned long long>(total));
}

}  // namespace

int bindUnixSocket(const char* path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    zd_log_error(ZD_AT(kSocketCreate), "cannot create unix socket fd");
    return -1;
  }
  sockaddr_un addr;
  socklen_t len = path ? make_addr(path, &addr) : 0;
  if (len != 0) unlink(path);
  if (len == 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || chmod(path, 0600) != 0) {
    zd_log_error(ZD_AT(kSocketBind), "can not bind sun_path");
    close(fd);
    return -2;
  }
  // Anything that arrived before the mode was narrowed came from a sender that may not have
  // passed the permission check: drop it.
  char drop[1];
  while (recv(fd, drop, sizeof drop, MSG_DONTWAIT) >= 0) {
  }
  return fd;
}

ssize_t sendUnixSocket(int fd, const char* path, const void* data, size_t len) {
  sockaddr_un addr;
  socklen_t alen = path ? make_addr(path, &addr) : 0;
  if (alen == 0) return -1;
  const bool full_before = t_full_peer == path && monotonic_seconds() - t_full_at <= 1;
  for (int waited = full_before ? kSendRetryMs : 0;;) {
    ssize_t n = sendto(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), alen);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != ENOBUFS)) return n;
    if (errno == EINTR) continue;
    if (waited >= kSendRetryMs) break;
    usleep(kRetryStepMs * 1000);
    waited += kRetryStepMs;
  }
  t_full_peer = path;
  t_full_at = monotonic_seconds();
  note_drop(path);
  errno = EAGAIN;
  return -1;
}

uint64_t unix_send_drops() { return g_drops.load(); }

ssize_t recvUnixSocket(int fd, void* buf, size_t size, char* from) {
  sockaddr_un addr;
  socklen_t alen = sizeof addr;
  std::memset(&addr, 0, sizeof addr);
  ssize_t n;
  do {
    n = recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(&addr), &alen);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && from) {
    from[0] = '\0';
    // The path is what the returned length covers, up to its first NUL; an abstract name (leading
    // NUL) or an unnamed sender gives an empty path.
    constexpr socklen_t kPathAt = offsetof(sockaddr_un, sun_path);
    if (alen > kPathAt && alen <= sizeof addr && addr.sun_path[0] != '\0') {
      size_t max = alen - kPathAt;
      if (max > kUnixPathMax) max = kUnixPathMax;
      size_t len = strnlen(addr.sun_path, max);
      std::memcpy(from, addr.sun_path, len);
      from[len] = '\0';
    }
  }
  return n;
}
