// SPDX-License-Identifier: MIT
#include "vantord/param/control_channel.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vantord/cloud/lifecycle.h"
#include "vantord/core/settings/key_signatures.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/agent_message.h"
#include "vantord/device/control_socket.h"
#include "vantord/device/unix_socket.h"

namespace {

constexpr size_t kTextRoom = kControlBufferSize - kAgentHeaderSize;

// Sends the answer held in `buf` (header of the request, type and text replaced).
void answer(unsigned char* buf, uint32_t type, const char* sender) {
  byte_order::store_le32(buf, type);
  size_t text_len = strnlen(reinterpret_cast<char*>(buf) + kAgentHeaderSize, kTextRoom - 1);
  if (sender[0] == '\0') return;
  sendUnixSocket(g_ctl_socket, sender, buf, kAgentHeaderSize + text_len);
}

// The decimal number at the start of `text` (0 when none), kept within the range of int.
int log_level_of(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

void app_report(const char* text) {
  if (run_mode_is("ums")) return;
  if (g_activation_status.load() != 0) g_activation_status.store(active_device());
  vantord_api_with_param(nullptr, "app_report", text);
}

void derive_id(unsigned char* buf, const char* sender) {
  char* text = reinterpret_cast<char*>(buf) + kAgentHeaderSize;
  char id[kUuidTextSize];
  uint32_t type = AGENT_MSG_DERIVE_ID;
  if (std::strlen(text) == kUuidInputLength && derive_uuid(text, id) == 0) {
    type = AGENT_MSG_ANSWER;
    copy_field(text, kTextRoom, id);
  } else {
    text[0] = '\0';
  }
  answer(buf, type, sender);
}

void device_key(unsigned char* buf, const char* sender) {
  char* text = reinterpret_cast<char*>(buf) + kAgentHeaderSize;
  uint32_t type = AGENT_MSG_DEVICE_KEY;
  text[0] = '\0';
  if (settings_get(&DaemonSettings::active_state).rfind("true", 0) == 0) {
    const std::string pair = settings_get(&DaemonSettings::device_id) + " " + settings_get(&DaemonSettings::device_key);
    copy_field(text, kTextRoom, pair);
    type = AGENT_MSG_ANSWER;
  }
  answer(buf, type, sender);
}

}  // namespace

void control_socket_service() {
  unsigned char buf[kControlBufferSize] = {};
  char sender[kUnixPathBuf] = "";
  ssize_t n = recvUnixSocket(g_ctl_socket, buf, kControlRecvMax, sender);
  if (n > 0) handle_control_message(buf, static_cast<size_t>(n), sender);
}

void handle_control_message(unsigned char* buf, size_t len, const char* sender) {
  if (len < kAgentHeaderSize || len > kControlRecvMax) return;
  buf[len] = '\0';  // the text ends with the datagram
  const char* text = reinterpret_cast<const char*>(buf) + kAgentHeaderSize;
  switch (byte_order::load_le32(buf)) {
    case AGENT_MSG_APP_REPORT:
      app_report(text);
      break;
    case AGENT_MSG_LOG_LEVEL:
      zd_log_apply_loglevel(log_level_of(text));
      break;
    case AGENT_MSG_DERIVE_ID:
      derive_id(buf, sender ? sender : "");
      break;
    case AGENT_MSG_DEVICE_KEY:
      device_key(buf, sender ? sender : "");
      break;
    default:
      break;
  }
}
