// SPDX-License-Identifier: MIT
// libFuzzer target: reading the cloud's replies. Input: [selector][reply bytes]. The bytes are
// parsed as JSON the way the exchange does; then the code, every value the client takes from a
// reply (into buffers of the selected size and into settings fields, cut or refused) and the QR
// activation token of a response head are read from them.
// Checks, besides memory safety: every output is NUL-terminated within its buffer, a refused
// value leaves its field as it was, a kept one fits it, and results are 0, -1 or -2 as promised.
#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "vantord/cloud/brisvane.h"
#include "vantord/cloud/reply.h"
#include "vantord/core/zd_log/zd_log.h"

namespace {

constexpr size_t kMaxInput = 8192;
const size_t kSizes[] = {1, 2, 12, 16, 64, 1024};
const char* const kNames[] = {"code",        "message",    "device_id",   "device_key",   "active_state",
                              "bind_status", "user_id",    "token",       "access_token", "device_authcode",
                              "grantee_id",  "extensions", "join_prefix", "sip_config",   "devices"};

bool terminated_within(const char* buf, size_t size) { return std::memchr(buf, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    zd_log_set_output(LOG_NONE);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > kMaxInput) return 0;
  const size_t out_size = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
  const Fit fit = (data[0] & 0x80) ? FIT_REFUSE : FIT_CUT;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  json_tokener* tok = json_tokener_new();
  json_object* obj = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
  if (json_tokener_get_error(tok) != json_tokener_success) {
    json_object_put(obj);
    obj = nullptr;
  }
  json_tokener_free(tok);
  JsonPtr reply(obj);

  int code = get_response_code_from_json_resp(reply.get());
  (void)code;
  for (const char* name : kNames) {
    char out[1024];
    std::memset(out, 'x', sizeof out);
    int rc = get_param_from_json_resp(reply.get(), name, out, out_size);
    if (rc != 0 && rc != -1) __builtin_trap();
    if (rc == 0 && !terminated_within(out, out_size)) __builtin_trap();

    settings_set(&DaemonSettings::device_key, "before");
    int s = store_reply_value(reply.get(), name, &DaemonSettings::device_key, fit);
    std::string kept = settings_get(&DaemonSettings::device_key);
    if (s != 0 && s != kValueAbsent && s != kValueTooLong) __builtin_trap();
    if (s != 0 && kept != "before") __builtin_trap();
    if (kept.size() > sizeof DaemonSettings::device_key - 1) __builtin_trap();
    if (s == kValueTooLong && fit != FIT_REFUSE) __builtin_trap();
  }

  char token[16];
  std::memset(token, 'x', sizeof token);
  int rc = qr_active_token(text.c_str(), token, out_size < sizeof token ? out_size : sizeof token);
  if (rc == 0 && (!terminated_within(token, sizeof token) || std::strlen(token) > kActiveTokenMax)) __builtin_trap();
  return 0;
}
