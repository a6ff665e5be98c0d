// SPDX-License-Identifier: MIT
// libFuzzer target: the Parameter Service's handling of one received datagram (bare texts and
// web-server requests of every method), with the calls into the cloud, the agents, the hosts
// file and the daemon's restart answered by stubs. Header bytes 0 to 7, which the service never
// reads, choose the stubs' result codes.
// The top bit of header byte 7 makes the stubs hand out values too large for a reply.
// Checks, besides memory safety: every reply goes to the sender with the request's cookie and
// the marker rule, its text is at most 4063 bytes and one whole JSON value (so neither a value
// nor the size of one can break a reply), and a gw.config.get request gets at most one reply.
#include <arpa/inet.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/param/param_calls.h"
#include "vantord/param/param_service.h"
#include "vantord/param/param_state.h"

namespace {

std::string g_root;
int g_service = -1;
int g_client = -1;
struct sockaddr_in g_client_addr {};
const uint8_t* g_steer = nullptr;  // header bytes 0 to 7 of the current input
unsigned g_calls = 0;

constexpr int kCodes[] = {0, 16, 1004, 2201, 20006, 500, -1, 41};

bool steer_big() { return g_steer != nullptr && (g_steer[7] & 0x80) != 0; }
// A JSON string's inside that grows six-fold when it is written out again.
std::string big_text() { return std::string(steer_big() ? 700 : 1, '\x01'); }

int next_code() {
  unsigned i = g_calls++ % 8;
  return kCodes[g_steer ? g_steer[i] % 8 : 0];
}

int stub_event(const char*, const char*) { return next_code(); }
int stub_active() { return next_code(); }
int stub_qr(char* token, size_t size) {
  snprintf(token, size, "%s", "Q\"1\\");
  return next_code();
}
int stub_token(const char*) { return next_code(); }
void write_json(const std::string& path, json_object* o) {
  FILE* f = fopen(path.c_str(), "w");
  if (f) {
    fputs(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN), f);
    fclose(f);
  }
  json_object_put(o);
}
int stub_config() {
  json_object* o = json_object_new_object();
  json_object_object_add(o, "user", json_object_new_string(("u\"1" + big_text()).c_str()));
  json_object_object_add(o, "server", json_object_new_string("s\\1"));
  json_object_object_add(o, "password", json_object_new_string("p"));
  json_object_object_add(o, "join_prefix", json_object_new_string("9"));
  write_json(paths().sip_config, o);
  return next_code();
}
int stub_status() {
  json_object* o = json_object_new_object();
  json_object_object_add(o, "address", json_object_new_string(("10.0.0.1\"x" + big_text()).c_str()));
  write_json(paths().brisvane_status, o);
  return next_code();
}
int stub_extensions(const char* start, char* ext, size_t ext_size, char* prefix, size_t prefix_size) {
  snprintf(ext, ext_size, "[\"%s\\\"%s\"]", start, big_text().c_str());
  snprintf(prefix, prefix_size, "9\"\\");
  return next_code();
}
int stub_app(const char*, const char*) { return 0; }
int stub_hosts_add(const char*, const char*) { return 0; }
int stub_hosts_del(const char*, const char*) { return 0; }
char* stub_status_text(char* out) {
  strcpy(out, "fail");
  return out;
}
int stub_dump(char* buf, size_t cap) {
  return snprintf(buf, cap, "[{\"pluginName\":\"x\\\"%s\"}]", steer_big() ? std::string(5000, 'x').c_str() : "");
}
int stub_update(const char*) { return next_code(); }
void stub_check() {}
bool stub_pending() { return false; }
void stub_language(const char*) {}
void stub_restart() {}

void cleanup() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

int loopback_socket(struct sockaddr_in* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    abort();
  int big = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (bound) *bound = a;
  return fd;
}

void setup() {
  char tmpl[] = "/tmp/vt.fzXXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_root = tmpl;
  atexit(cleanup);
  for (const char* d : {"/var/config/cloud", "/var/tmp", "/var/run", "/var/log", "/tmp/web", "/etc"})
    std::filesystem::create_directories(g_root + d);
  paths_init(g_root.c_str());
  zd_log_set_output(LOG_NONE);
  settings_set(&DaemonSettings::cloudserver, "off");
  settings_set(&DaemonSettings::brisvane_token, "tok");
  param_calls() = ParamCalls{stub_event,     stub_active,      stub_qr,         stub_token,  stub_token,
                             stub_config,    stub_status,      stub_extensions, stub_app,    stub_hosts_add,
                             stub_hosts_del, stub_status_text, stub_dump,       stub_update, stub_update,
                             stub_check,     stub_pending,     stub_language,   stub_restart};
  g_service = loopback_socket(nullptr);
  g_client = loopback_socket(&g_client_addr);
  param_set_socket(g_service);
}

bool whole_json(const char* text, size_t len) {
  json_tokener* tok = json_tokener_new();
  json_object* o = json_tokener_parse_ex(tok, text, static_cast<int>(len));
  bool ok = o && json_tokener_get_error(tok) == json_tokener_success &&
            static_cast<size_t>(json_tokener_get_parse_end(tok)) == len;
  json_object_put(o);
  json_tokener_free(tok);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_service < 0) setup();
  ParamRequest req;
  std::memset(&req, 0, sizeof req);
  req.len = size < kParamDatagramMax ? size : kParamDatagramMax;
  std::memcpy(req.buf, data, req.len);
  req.from = g_client_addr;
  g_steer = size >= 8 ? data : nullptr;
  g_calls = 0;
  // The mode comes and goes with requests; each input starts from the same one.
  settings_set(&DaemonSettings::cloudserver, (size > 8 && data[8] & 1) ? "ums" : "off");
  param_handle_datagram(req);

  std::string method;
  const bool is_get = param_lookup(req.text(), "method", &method) && method == "gw.config.get";
  unsigned replies = 0;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(g_client, buf, sizeof buf, 0);
    if (n < 0) break;
    ++replies;
    if (static_cast<size_t>(n) < kParamHeaderSize || static_cast<size_t>(n) > kParamHeaderSize + kParamReplyTextMax)
      abort();
    ParamRequestHeader h;
    std::memcpy(&h, buf, sizeof h);
    ParamRequestHeader want = param_reply_header(req.header());
    if (std::memcmp(&h, &want, sizeof h) != 0) abort();
    const size_t text_len = static_cast<size_t>(n) - kParamHeaderSize;
    if (!whole_json(buf + kParamHeaderSize, text_len)) abort();
  }
  if (is_get && replies > 1) abort();
  free(g_param_state.pending_boa_report);
  g_param_state.pending_boa_report = nullptr;
  return 0;
}
