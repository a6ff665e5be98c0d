// SPDX-License-Identifier: MIT
#include "vantord/cloud/brisvane.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "vantord/cloud/reply.h"
#include "vantord/cloud/request_text.h"
#include "vantord/cloud/signing.h"
#include "vantord/core/config/config.h"
#include "vantord/core/file_replace.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/key_signatures.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/http/request.h"

namespace {

constexpr size_t kMessageSize = 256;
// This is a complete header line: the request formats put it straight before "Accept:", so the
// CRLF at its end has to stay.
constexpr const char* kUserAgent = "User-Agent:Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\r\n";

// The parts every request carries: MAC text, timestamp and the signature over the message.
struct Signed {
  char mac[kMacNocolonSize] = {};
  char ts[kTimestampTextSize] = {};
  char sign[kSignBufferSize] = {};
};

// Steps shared by every operation: the service switch, the MAC text and timestamp, and the
// signature over MAC + `tail` + timestamp keyed with the device id. 0, 33, 23 or 21.
int prepare(const char* label, const std::string& tail, Signed* s) {
  if (settings_get(&DaemonSettings::brisvane_service) == "off") return CLOUD_PBX_OFF;
  get_timestamp(s->ts);
  if (get_mac_nocolon(s->mac) != 0) {
    zd_log_error(label, __LINE__, "cann't get device mac address");
    return CLOUD_NO_MAC;
  }
  std::string message = s->mac + tail;
  if (message.size() > kMessageSize - 1) {
    zd_log_error(label, __LINE__, "message of %zu characters is too long to sign", message.size());
    return RESULT_NOT_SENT;
  }
  if (sign_with_devid(settings_get(&DaemonSettings::device_id).c_str(), message.c_str(), s->ts, s->sign,
                      sizeof s->sign) != 0) {
    zd_log_error(label, __LINE__, "cannot sign the request");
    return RESULT_NOT_SENT;
  }
  return 0;
}

int get_request(char* req, const std::string& target) {
  return format_bounded(req, kRequestSize, "GET %s HTTP/1.1\r\nHost: %s\r\n%sAccept: */*\r\nConnection: Close\r\n\r\n",
                        target.c_str(), settings_get(&DaemonSettings::brisvane_server).c_str(), kUserAgent);
}

int post_request(char* req, const char* path, const std::string& body) {
  // Content-Length comes from body.size() but %s stops at a NUL, so body must not contain one.
  return format_bounded(req, kRequestSize,
                        "POST %s HTTP/1.1\r\nHost: %s\r\n%sAccept: */*\r\nContent-Type:application/json\r\n"
                        "Content-Length: %zu\r\nConnection: Close\r\n\r\n%s",
                        path, settings_get(&DaemonSettings::brisvane_server).c_str(), kUserAgent, body.size(),
                        body.c_str());
}

// The query of the GET requests made with the access token.
std::string token_query(const Signed& s) {
  // The token is escaped only for the query; prepare() is given its raw form to sign.
  return "mac=" + escape_value(s.mac) + "&token=" + escape_value(settings_get(&DaemonSettings::brisvane_token)) +
         "&timestamp=" + s.ts + "&sign=" + s.sign;
}

// One request on a fresh connection, closed afterwards. With head, the response head is copied
// there (kHeaderCopySize bytes, zeroed here) and the body saved to save_path.
int exchange(const char* label, const char* request, JsonPtr* reply, const char* save_path = nullptr,
             char* head = nullptr) {
  HttpsConnection conn;
  https_conn_init(&conn);
  conn.server_addr.sin_addr.s_addr = 0;
  int rc = connect_https(&conn, settings_get(&DaemonSettings::brisvane_server).c_str());
  if (rc != 0) {
    zd_log_error(label, __LINE__, "connect_https fail");
    return rc;
  }
  json_object* raw = nullptr;
  if (head != nullptr) {
    // Zeroed first, so that the caller finds an empty text if the exchange fails before a head is
    // copied.
    std::memset(head, 0, kHeaderCopySize);
    rc = https_handle_request_save_header(&conn, request, save_path, &raw, head);
  } else {
    rc = https_handle_request(&conn, request, nullptr, &raw);
  }
  close_https(&conn);
  // The reply takes over raw whatever rc is, so a JSON object delivered along with a failure is
  // released too.
  reply->reset(raw);
  return rc;
}

// access_token of a reply with code 0 into brisvane_token and the settings file.
int keep_access_token(json_object* reply) {
  // Both tests come before the settings file is written, so a token refused by either of them
  // never reaches the file.
  if (!reply_value_storable(reply, "access_token", "brisvane_token")) return CLOUD_NO_CODE;
  if (store_reply_value(reply, "access_token", &DaemonSettings::brisvane_token, FIT_REFUSE) == kValueTooLong)
    return CLOUD_NO_CODE;
  config_set(paths().settings_ini.c_str(), "Config", "brisvane_token", settings_get(&DaemonSettings::brisvane_token));
  return 0;
}

// The member `name` of a reply as compact JSON into `path`, when it is an object.
void save_object(json_object* reply, const char* name, const std::string& path, mode_t mode) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(reply, name, &v) || !json_object_is_type(v, json_type_object)) return;
  const char* text = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
  if (replace_file(path.c_str(), text, mode) != 0) ZERR("cannot write %s", path.c_str());
}

// A GET made with the access token: path, the token query and `more`. The preparation's or the
// exchange's failure, or 0 with the reply and its code (logged as "<label> return code %d").
int token_request(const char* label, const char* path, const std::string& more, JsonPtr* reply, int* code) {
  Signed s;
  // The access token is the signed tail here, so whatever the caller passes in `more` travels
  // outside the signed message.
  if (int rc = prepare(label, settings_get(&DaemonSettings::brisvane_token), &s); rc != 0) return rc;
  char req[kRequestSize];
  if (int rc = get_request(req, std::string(path) + "?" + token_query(s) + more); rc != 0) return rc;
  if (int rc = exchange(label, req, reply); rc != 0) return rc;
  *code = get_response_code_from_json_resp(reply->get());
  zd_log(ZD_FUNCTION, 6, label, __LINE__, "%s return code %d", label, *code);
  return 0;
}

// The extension list into `out`: an array is cut at whole extensions, so that its text stays one
// JSON array; any other value is taken as reply values are (cut to the buffer).
void take_extensions(json_object* reply, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return;
  json_object* list = nullptr;
  if (!json_object_object_get_ex(reply, "extensions", &list) || !json_object_is_type(list, json_type_array)) {
    get_param_from_json_resp(reply, "extensions", out, out_size);
    return;
  }
  const size_t n = json_object_array_length(list);
  std::string text = "[";
  size_t kept = 0;
  for (; kept < n; ++kept) {
    const char* item = json_object_to_json_string_ext(json_object_array_get_idx(list, kept),
                                                      JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (text.size() + (kept > 0) + std::strlen(item) + 1 > out_size - 1) break;
    if (kept > 0) text += ',';
    text += item;
  }
  text += ']';
  if (kept < n) ZLOG(ZD_FUNCTION, 1, "extension list cut to %zu of %zu extensions", kept, n);
  copy_field(out, out_size, text);
}

}  // namespace

int qr_active_token(const char* head, char* out, size_t out_size) {
  static const char kName[] = "X-Bvc-Activetoken";
  const size_t name_len = sizeof kName - 1;
  if (head == nullptr || out == nullptr || out_size == 0) return -1;
  for (const char* line = head; *line;) {
    // Header names are compared without regard to case; the colon test keeps a longer name with
    // the same beginning from matching.
    if (strncasecmp(line, kName, name_len) == 0 && line[name_len] == ':') {
      const char* v = line + name_len + 1;
      while (*v == ' ' || *v == '\t') ++v;
      // The value ends at the line end, at kActiveTokenMax or at out_size - 1 characters,
      // whichever comes first; a longer one is cut, not refused.
      size_t n = 0;
      while (v[n] != '\0' && v[n] != '\r' && v[n] != '\n' && n < kActiveTokenMax && n + 1 < out_size) ++n;
      std::memcpy(out, v, n);
      out[n] = '\0';
      return 0;
    }
    const char* lf = std::strchr(line, '\n');
    if (lf == nullptr) break;
    line = lf + 1;
  }
  // Without the header, out is left untouched.
  return -1;
}

int brisvane_active_qr(char* token, size_t token_size) {
  static const char kLabel[] = "brisvane_active_qr";
  std::string type = settings_get(&DaemonSettings::product_type);
  std::string id = settings_get(&DaemonSettings::device_id);
  Signed s;
  // The signed tail is the product type followed by the device id, the same strings that go into
  // the body below.
  if (int rc = prepare(kLabel, type + id, &s); rc != 0) return rc;
  JsonPtr body(json_object_new_object());
  json_object_object_add(body.get(), "mac", json_object_new_string(s.mac));
  json_object_object_add(body.get(), "device_type", json_object_new_string(type.c_str()));
  json_object_object_add(body.get(), "device_id", json_object_new_string(id.c_str()));
  json_object_object_add(body.get(), "timestamp", json_object_new_string(s.ts));
  json_object_object_add(body.get(), "sign", json_object_new_string(s.sign));
  std::string text = json_object_to_json_string(body.get());
  char req[kRequestSize];
  if (int rc = post_request(req, "/v1/ippbx/activatecode", text); rc != 0) return rc;
  zd_log(ZD_API, 1, kLabel, __LINE__, " send get active qr request %s", text.c_str());
  JsonPtr reply;
  char head[kHeaderCopySize];
  // A successful answer is the image itself, which is saved to qr_png; the token for the later
  // status check arrives in the response head.
  int rc = exchange(kLabel, req, &reply, paths().qr_png.c_str(), head);
  if (rc != 0) return rc;
  if (reply) {
    // A JSON answer instead of the image: the cloud refused.
    zd_log(ZD_FUNCTION, 6, kLabel, __LINE__, "brisvane_active failed, code %d",
           get_response_code_from_json_resp(reply.get()));
    return CLOUD_PBX_REFUSED;
  }
  qr_active_token(head, token, token_size);
  return 0;
}

int brisvane_check_qr_active_status(const char* active_token) {
  static const char kLabel[] = "brisvane_check_qr_active_status";
  std::string at = active_token ? active_token : "";
  Signed s;
  if (int rc = prepare(kLabel, at, &s); rc != 0) return rc;
  char req[kRequestSize];
  std::string target = std::string("/v1/ippbx/activatecode?mac=") + escape_value(s.mac) +
                       "&active_token=" + escape_value(at) + "&timestamp=" + s.ts + "&sign=" + s.sign;
  if (int rc = get_request(req, target); rc != 0) return rc;
  JsonPtr reply;
  if (int rc = exchange(kLabel, req, &reply); rc != 0) return rc;
  int code = get_response_code_from_json_resp(reply.get());
  // Other codes come back as the cloud gave them, so a polling caller can tell "not scanned yet"
  // (4003 in cloudsim) from other answers; brisvane_active() folds them into CLOUD_PBX_REFUSED
  // instead.
  if (code == 0) return keep_access_token(reply.get());
  return code;
}

int brisvane_active(const char* vcode) {
  static const char kLabel[] = "brisvane_active";
  std::string type = settings_get(&DaemonSettings::product_type);
  std::string id = settings_get(&DaemonSettings::device_id);
  std::string code_text = vcode ? vcode : "";
  Signed s;
  // The verification code comes last in the tail: type "A1", id "D2" and code "77" sign the MAC
  // text + "A1D277", with the timestamp behind it.
  if (int rc = prepare(kLabel, type + id + code_text, &s); rc != 0) return rc;
  JsonPtr body(json_object_new_object());
  json_object_object_add(body.get(), "mac", json_object_new_string(s.mac));
  json_object_object_add(body.get(), "device_type", json_object_new_string(type.c_str()));
  json_object_object_add(body.get(), "device_id", json_object_new_string(id.c_str()));
  json_object_object_add(body.get(), "vcode", json_object_new_string(code_text.c_str()));
  json_object_object_add(body.get(), "timestamp", json_object_new_string(s.ts));
  json_object_object_add(body.get(), "sign", json_object_new_string(s.sign));
  // A copy is needed here: json-c keeps the printed text inside the object and reuses that buffer
  // when body is printed again for the log with the code masked.
  std::string text = json_object_to_json_string(body.get());
  char req[kRequestSize];
  if (int rc = post_request(req, "/v1/ippbx/activate", text); rc != 0) return rc;
  // The verification code is a one-time credential: the log shows its length only.
  json_object_object_add(body.get(), "vcode", json_object_new_string(std::string(code_text.size(), '*').c_str()));
  zd_log(ZD_API, 1, kLabel, __LINE__, " send active request %s", json_object_to_json_string(body.get()));
  JsonPtr reply;
  if (int rc = exchange(kLabel, req, &reply); rc != 0) return rc;
  int code = get_response_code_from_json_resp(reply.get());
  if (code != 0) {
    zd_log(ZD_FUNCTION, 6, kLabel, __LINE__, "brisvane_active failed, code %d", code);
    // A refusal drops the token held so far, so later token requests carry an empty one; a
    // transport failure returns above and keeps it.
    settings_set(&DaemonSettings::brisvane_token, "");
    return CLOUD_PBX_REFUSED;
  }
  return keep_access_token(reply.get());
}

int brisvane_get_kx_config() {
  JsonPtr reply;
  int code = 0;
  if (int rc = token_request("brisvane_get_kx_config", "/v1/ippbx/config", "", &reply, &code); rc != 0) return rc;
  // Written only on code 0, so a refusal keeps the configuration saved before; mode 0600 limits
  // the file to its owner, unlike the 0644 of the status file.
  if (code == 0) save_object(reply.get(), "sip_config", paths().sip_config, 0600);
  return code;
}

int brisvane_get_kx_sipstatus() {
  JsonPtr reply;
  int code = 0;
  if (int rc = token_request("brisvane_get_kx_sipstatus", "/v1/ippbx/status", "", &reply, &code); rc != 0) return rc;
  if (code == 0) save_object(reply.get(), "sip_status", paths().brisvane_status, 0644);
  return code;
}

int brisvane_get_kx_extensions(const char* start, char* extensions, size_t extensions_size, char* prefix,
                               size_t prefix_size) {
  JsonPtr reply;
  int code = 0;
  // Asks for up to 100 extensions from `start` on; a null start is sent as an empty value.
  std::string page = "&start=" + escape_value(start ? start : "") + "&limit=100";
  if (int rc = token_request("brisvane_get_kx_extensions", "/v1/ippbx/extensions", page, &reply, &code); rc != 0)
    return rc;
  // On any other code both output buffers are left alone.
  if (code == 0) {
    take_extensions(reply.get(), extensions, extensions_size);
    get_param_from_json_resp(reply.get(), "join_prefix", prefix, prefix_size);
  }
  return code;
}
