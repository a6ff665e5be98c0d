// SPDX-License-Identifier: MIT
// libFuzzer target: HTTP response reception, redirect detection and Content-Length reading.
// Input: [buffer size selector][response bytes]. The response is written into a socket pair whose
// writing side is then closed, and received with recv_http into a buffer of the selected size
// (and a file), so every read and search runs against the bytes really received.
// Checks, besides memory safety: the result is -2, or between 0 and the bytes sent; a 302's
// moved location is NUL-terminated within the buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vantord/core/zd_log/zd_log.h"
#include "vantord/http/request.h"

namespace {

constexpr size_t kMaxInput = 32 * 1024;  // fits in a socket pair's buffer
const int kSizes[] = {1, 16, 64, 100, 2048, 4096};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = [] {
    zd_log_set_output(LOG_NONE);
    return std::fopen("/dev/null", "w");
  }();
  if (size < 1 || size > kMaxInput) return 0;
  const int buf_size = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
  const char* resp = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  if (len > 0 && write(sv[1], resp, len) != static_cast<ssize_t>(len)) __builtin_trap();
  shutdown(sv[1], SHUT_WR);
  std::vector<char> buf(static_cast<size_t>(buf_size));
  int loc = -1;
  int rc = recv_http_with_location(sv[0], buf.data(), buf_size, 1, (data[0] & 0x80) ? sink : nullptr, &loc);
  if (rc == -2) {
    if (loc >= buf_size || (loc >= 0 && buf[static_cast<size_t>(loc)] != '\0')) __builtin_trap();
  } else if (rc < 0 || static_cast<size_t>(rc) > len) {
    __builtin_trap();
  }
  close(sv[0]);
  close(sv[1]);

  // The text forms on an exact copy (NUL-terminated, so the C-string reader has its end).
  std::vector<char> text(resp, resp + len);
  long end = http_header_end(text.data(), text.size());
  if (end > static_cast<long>(len)) __builtin_trap();
  long cl = http_content_length(text.data(), end > 0 ? static_cast<size_t>(end) : text.size());
  if (cl < -1) __builtin_trap();
  int moved = -1;
  if (check_redirect_n(text.data(), text.size(), &moved) == 0 && moved >= 0 &&
      (static_cast<size_t>(moved) >= len || text[static_cast<size_t>(moved)] != '\0'))
    __builtin_trap();
  text.assign(resp, resp + len);
  text.push_back('\0');
  check_redirect_n(text.data(), std::strlen(text.data()), nullptr);
  return 0;
}
