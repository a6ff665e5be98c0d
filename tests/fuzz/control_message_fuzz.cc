// SPDX-License-Identifier: MIT
// libFuzzer target: control-message handling, through the real control socket.
// Input: the datagram a local program sends to the control socket (at most 1024 bytes).
// Checks, besides memory safety: datagrams shorter than the header and types without an answer
// get none; a 0x3100 or 0x3101 request gets exactly one answer, of its own type with an empty
// text or of type 0x2000 with the expected text, whose header words 4 to 19 are the request's.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "vantord/core/paths.h"
#include "vantord/core/settings/keys.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/agent_message.h"
#include "vantord/device/control_socket.h"
#include "vantord/device/unix_socket.h"
#include "vantord/param/control_channel.h"

namespace {

constexpr size_t kMaxInput = 1024;
constexpr const char* kDeviceKeyText = "1b4e28ba-2fa1-11d2-883f-0016d3cca427 fuzzkey";

std::string g_root;
int g_client = -1;

void cleanup() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

void setup() {
  char tmpl[] = "/tmp/vt.fzXXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_root = tmpl;
  atexit(cleanup);
  std::filesystem::create_directories(g_root + "/var/run");
  paths_init(g_root.c_str());
  zd_log_set_output(LOG_NONE);
  // Keys of this target only; the identifier they derive is not checked against anything.
  DaemonKeys keys;
  keys.uuid_key = "fuzzUuidKey";
  keys.uuid_salt = "0123456789abcdef0123456789abcdef0123456";
  keys_set(keys);
  // Application reports stay local: in mode "ums" they are not sent to the cloud.
  settings_set(&DaemonSettings::cloudserver, "ums");
  settings_set(&DaemonSettings::active_state, "true");
  settings_set(&DaemonSettings::device_id, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  settings_set(&DaemonSettings::device_key, "fuzzkey");
  if (control_socket_open() < 0) abort();
  g_client = bindUnixSocket((g_root + "/c").c_str());
  if (g_client < 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_client < 0) setup();
  if (size > kMaxInput) return 0;
  if (sendUnixSocket(g_client, paths().ctl_socket.c_str(), data, size) != static_cast<ssize_t>(size)) abort();
  control_socket_service();

  const size_t received = size < kControlRecvMax ? size : kControlRecvMax;
  const uint32_t type = size >= 4 ? byte_order::load_le32(data) : 0;
  const bool answered_type = type == AGENT_MSG_DERIVE_ID || type == AGENT_MSG_DEVICE_KEY;
  const bool expect = received >= kAgentHeaderSize && answered_type;

  unsigned char answer[512];
  ssize_t n = recv(g_client, answer, sizeof answer, MSG_DONTWAIT);
  if (!expect) {
    if (n >= 0) abort();
    return 0;
  }
  if (n < static_cast<ssize_t>(kAgentHeaderSize)) abort();
  if (std::memcmp(answer + 4, data + 4, kAgentHeaderSize - 4) != 0) abort();
  const uint32_t got = byte_order::load_le32(answer);
  const std::string text(reinterpret_cast<char*>(answer) + kAgentHeaderSize, static_cast<size_t>(n) - kAgentHeaderSize);
  if (got == type) {
    if (!text.empty()) abort();
  } else if (got == AGENT_MSG_ANSWER) {
    if (type == AGENT_MSG_DEVICE_KEY && text != kDeviceKeyText) abort();
    if (type == AGENT_MSG_DERIVE_ID) {
      const size_t text_len =
          strnlen(reinterpret_cast<const char*>(data) + kAgentHeaderSize, received - kAgentHeaderSize);
      if (text_len != 12 || text.size() != 36) abort();
    }
  } else {
    abort();
  }
  if (recv(g_client, answer, sizeof answer, MSG_DONTWAIT) >= 0) abort();  // one answer only
  return 0;
}
