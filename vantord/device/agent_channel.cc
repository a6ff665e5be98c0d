// SPDX-License-Identifier: MIT
#include "vantord/device/agent_channel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/fixed_places.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/agent_message.h"
#include "vantord/device/control_socket.h"
#include "vantord/device/unix_socket.h"

namespace {

constexpr size_t kStatusRequestSize = 40;
constexpr size_t kStatusAnswerMax = 20;
constexpr size_t kStatusAnswerMin = 8;  // type and status words

const char* status_text(uint32_t status) {
  if (status == 0) return "ok";
  if (status == 2) return "connecting";
  return "fail";
}

// Waits for the agent's answer on `fd` until the deadline; its status word, or -1 on timeout and
// -2 on a receive error. Datagrams that are too short or come from another socket are dropped.
long await_status(int fd, const std::string& agent_path) {
  using clock = std::chrono::steady_clock;
  // The deadline is fixed once on the monotonic clock, so interrupted polls and dropped datagrams
  // use up the same wait instead of restarting it.
  const auto deadline = clock::now() + std::chrono::milliseconds(kAgentStatusWaitMs);
  for (;;) {
    // The cast truncates: 0.6 ms left becomes 0 and counts as a timeout. This also keeps a
    // negative value, which poll takes as "wait forever", from reaching it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    unsigned char answer[kStatusAnswerMax] = {};
    char from[kUnixPathBuf] = "";
    ssize_t n = recvUnixSocket(fd, answer, sizeof answer, from);
    if (n < 0) {
      zd_log_error(ZD_AT(kAgentStatusReceive), "recvUnixSocket return %d", static_cast<int>(n));
      return -2;
    }
    // Eight bytes guarantee that the status word at offsets 4 to 7 was really received and is not
    // the buffer's zero fill, which would read as "ok".
    if (static_cast<size_t>(n) >= kStatusAnswerMin && agent_path == from) return byte_order::load_le32(answer + 4);
  }
}

}  // namespace

char* getNimbardStats(char* result) {
  // Set first, so that every early return and failure below leaves a valid text.
  copy_field(result, kAgentStatusSize, "fail");
  const std::string mode = settings_get(&DaemonSettings::cloudserver);
  if (mode == "off" || mode == "disable") return result;

  const Paths& p = paths();
  int fd = bindUnixSocket(p.status_socket.c_str());
  if (fd < 0) return result;

  unsigned char request[kStatusRequestSize] = {};
  byte_order::store_le32(request, AGENT_MSG_STATUS);
  ssize_t sent = sendUnixSocket(fd, p.nimbard_ctl.c_str(), request, sizeof request);
  if (sent < 0) {
    zd_log_error(ZD_AT(kAgentStatusSend), "sendUnixSocketsocket return %d", static_cast<int>(sent));
    zd_log(ZD_API, 4, ZD_AT(kAgentStatusSent), "nimbard connection_status(%s)", result);
  } else {
    long status = await_status(fd, p.nimbard_ctl);
    if (status >= 0) {
      copy_field(result, kAgentStatusSize, status_text(static_cast<uint32_t>(status)));
    } else if (status == -2) {
      zd_log(ZD_API, 4, ZD_AT(kAgentStatusAnswer), "nimbard connection_status(%s)", result);
    }
  }
  close(fd);
  // Closing a bound Unix socket leaves its name in the file system.
  unlink(p.status_socket.c_str());
  return result;
}

int sendToNimbard(const char* text) {
  if (!text) return -1;
  zd_log_msg("send to nimbard:%s", text);
  size_t len = std::strlen(text);
  if (len > kAgentTextMax) {
    zd_log_error("sendToNimbard", __LINE__, "bug: message is too long, cann't send to nimbard");
    return -1;
  }
  unsigned char msg[kAgentHeaderSize + kAgentTextMax + 1] = {};
  byte_order::store_le32(msg, AGENT_MSG_VERSIONS);
  std::memcpy(msg + kAgentHeaderSize, text, len);
  if (sendUnixSocket(g_ctl_socket, paths().nimbard_ctl.c_str(), msg, kAgentHeaderSize + len) < 0) {
    zd_log_error("sendToNimbard", __LINE__, "send message %s to nimbard fail", text);
    return -1;
  }
  return 0;
}
