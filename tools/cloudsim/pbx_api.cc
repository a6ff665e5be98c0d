// SPDX-License-Identifier: MIT
// The hosted PBX cloud: activation by QR code or verification code, then the SIP configuration,
// the registration status and the extension list for the access token.
#include <string>

#include "png.h"
#include "services.h"
#include "sim.h"

namespace {

// Borrowed from the state, which stays the owner; callers must not release it.
json_object* pbx() { return g_sim.state.section("pbx"); }

// The HMAC key is the shared device_sign_key followed by the device id, so a signature made for
// one device fails for another. The timestamp is always the last part of the signed text.
bool pbx_sign_ok(const std::string& device_id, const std::string& message, const std::string& ts,
                 const std::string& sign) {
  return same_secret(hmac_sha1_hex(g_sim.keys.get("device_sign_key") + device_id, message + ts), sign);
}

// A POST body: a JSON object whose members `names` are all strings.
bool body_fields(const HttpRequest& req, std::initializer_list<const char*> names, JsonPtr* doc) {
  *doc = json_parse(req.body);
  // Checks types only, so an empty string passes. The caller must keep doc alive while it uses
  // pointers into it.
  if (!*doc || !json_object_is_type(doc->get(), json_type_object)) return false;
  for (const char* n : names) {
    json_object* v = json_get(doc->get(), n);
    if (v == nullptr || !json_object_is_type(v, json_type_string)) return false;
  }
  return true;
}

// A new access token with its SIP account.
std::string issue_access_token(const std::string& mac, const std::string& device_id) {
  // Changes the state only in memory. Both callers save afterwards, together with the removal of
  // the QR token or code that was spent.
  std::string token = random_hex(32);
  json_object* t = json_child(json_child(pbx(), "tokens"), token.c_str());
  json_set_string(t, "mac", mac);
  json_set_string(t, "device_id", device_id);
  json_set_string(t, "user", "kx" + random_hex(6));
  json_set_string(t, "server", "sip." + g_sim.opt.pbx_host);
  json_set_string(t, "password", random_alnum(12));
  return token;
}

HttpReply token_reply(const std::string& token) {
  JsonPtr more = json_new_object();
  json_set_string(more.get(), "access_token", token);
  return ok_reply(more.get());
}

// Common checks of the requests made with an access token; the token's record, or nullptr with
// the refusal in *refusal.
json_object* token_record(const HttpRequest& req, std::string* check, HttpReply* refusal) {
  // The order of the checks is fixed by the data: the signature key needs the device id, which is
  // stored in the token's record, so the record must be found first. An absent token is answered
  // as invalid (20006), not as a missing parameter.
  std::string mac = req.param("mac"), token = req.param("token"), ts = req.param("timestamp"), sign = req.param("sign");
  if (mac.empty() || ts.empty() || sign.empty()) {
    *check = "missing";
    *refusal = code_reply(1002, "mac, token, timestamp and sign required");
    return nullptr;
  }
  json_object* t = token.empty() ? nullptr : json_get(json_child(pbx(), "tokens"), token.c_str());
  // The token is tied to the mac it was issued for, so presenting it with another mac gets the
  // same answer as an unknown token.
  if (t == nullptr || json_str(t, "mac") != mac) {
    *check = "token";
    *refusal = code_reply(20006, "token invalid");
    return nullptr;
  }
  if (!timestamp_fresh(ts) || !pbx_sign_ok(json_str(t, "device_id"), mac + token, ts, sign)) {
    *check = "sign";
    *refusal = code_reply(1001, "sign error");
    return nullptr;
  }
  *check = "ok";
  // Points into the state, so it is valid only while the token stays stored.
  return t;
}

}  // namespace

// First step of the QR activation: checks the signed request, stores a fresh activation token and
// returns it as a picture. The device then polls pbx_qr_status with that token.
HttpReply pbx_qr(const HttpRequest& req, const Args&, std::string* check) {
  JsonPtr doc;
  if (!body_fields(req, {"mac", "device_type", "device_id", "timestamp", "sign"}, &doc)) {
    *check = "missing";
    return code_reply(1002, "mac, device_type, device_id, timestamp and sign required");
  }
  json_object* b = doc.get();
  std::string mac = json_str(b, "mac"), id = json_str(b, "device_id"), ts = json_str(b, "timestamp");
  // The signed text is mac, device_type, device_id and timestamp joined without separators.
  if (!timestamp_fresh(ts) || !pbx_sign_ok(id, mac + json_str(b, "device_type") + id, ts, json_str(b, "sign"))) {
    *check = "sign";
    return code_reply(1001, "sign error");
  }
  *check = "ok";
  std::string token = random_alnum(10);
  json_object* qr = json_child(json_child(pbx(), "qr"), token.c_str());
  json_set_string(qr, "mac", mac);
  json_set_string(qr, "device_id", id);
  json_set_int(qr, "checks", 0);
  save_state();
  HttpReply r;
  r.content_type = "image/png";
  r.body = qr_like_png(token);
  // The body is an image, so the token also travels in a header, where the device can read it for
  // its status checks.
  r.extra_headers.push_back("X-Bvc-Activetoken: " + token);
  return r;
}

// Second step of the QR activation. No real scan takes place: the number of valid polls decides
// when it succeeds.
HttpReply pbx_qr_status(const HttpRequest& req, const Args&, std::string* check) {
  std::string mac = req.param("mac"), token = req.param("active_token"), ts = req.param("timestamp"),
              sign = req.param("sign");
  json_object* qrs = json_child(pbx(), "qr");
  json_object* qr = token.empty() ? nullptr : json_get(qrs, token.c_str());
  if (qr == nullptr || json_str(qr, "mac") != mac) {
    *check = "token";
    return code_reply(4002, "activation token unknown");
  }
  if (!timestamp_fresh(ts) || !pbx_sign_ok(json_str(qr, "device_id"), mac + token, ts, sign)) {
    *check = "sign";
    return code_reply(1001, "sign error");
  }
  *check = "ok";
  // Counts this poll as well. With pbx_scan_after at 1 the first poll has checks 1 and gets 4003,
  // and the second has 2 and succeeds; at 0 the first one succeeds. Refused requests are not
  // counted.
  long checks = json_object_get_int64(json_get(qr, "checks")) + 1;
  if (checks <= g_sim.opt.pbx_scan_after) {
    json_set_int(qr, "checks", checks);
    save_state();
    return code_reply(4003, "QR code not scanned yet");
  }
  // Must come before the deletion below, which frees the record that qr points to. Once it is
  // gone, a further poll with the same token gets 4002.
  std::string access = issue_access_token(mac, json_str(qr, "device_id"));
  json_object_object_del(qrs, token.c_str());
  save_state();
  return token_reply(access);
}

// Activation in one step with a verification code. The code is part of the signed text, so it
// cannot be changed without a new signature.
HttpReply pbx_activate(const HttpRequest& req, const Args&, std::string* check) {
  JsonPtr doc;
  if (!body_fields(req, {"mac", "device_type", "device_id", "vcode", "timestamp", "sign"}, &doc)) {
    *check = "missing";
    return code_reply(1002, "mac, device_type, device_id, vcode, timestamp and sign required");
  }
  json_object* b = doc.get();
  std::string mac = json_str(b, "mac"), id = json_str(b, "device_id"), vcode = json_str(b, "vcode");
  std::string ts = json_str(b, "timestamp");
  if (!timestamp_fresh(ts) ||
      !pbx_sign_ok(id, mac + json_str(b, "device_type") + id + vcode, ts, json_str(b, "sign"))) {
    *check = "sign";
    return code_reply(1001, "sign error");
  }
  *check = "ok";
  json_object* vcodes = json_child(pbx(), "vcodes");
  // Here *check stays "ok" although the request is refused, because it reports the signature check
  // and not the outcome.
  if (vcode.empty() || json_get(vcodes, vcode.c_str()) == nullptr) return code_reply(4001, "verification code invalid");
  json_object_object_del(vcodes, vcode.c_str());  // a code activates once
  std::string access = issue_access_token(mac, id);
  // One save covers both the spent code and the new token.
  save_state();
  return token_reply(access);
}

HttpReply pbx_config(const HttpRequest& req, const Args&, std::string* check) {
  HttpReply refusal;
  json_object* t = token_record(req, check, &refusal);
  if (t == nullptr) return refusal;
  json_object* sip = json_object_new_object();
  // Copies the account that was made with the token, so repeated requests return the same user,
  // server and password.
  for (const char* k : {"user", "server", "password"}) json_set_string(sip, k, json_str(t, k));
  json_set_string(sip, "port", "5060");
  json_set_string(sip, "join_prefix", json_str(pbx(), "join_prefix"));
  JsonPtr more = json_new_object();
  // more takes over sip, and the whole tree is released with it.
  json_set(more.get(), "sip_config", sip);
  return ok_reply(more.get());
}

HttpReply pbx_status(const HttpRequest& req, const Args&, std::string* check) {
  HttpReply refusal;
  json_object* t = token_record(req, check, &refusal);
  if (t == nullptr) return refusal;
  json_object* st = json_object_new_object();
  json_set_string(st, "user", json_str(t, "user"));
  // The same port that pbx_config hands out. The status is built from the token's record; no SIP
  // registration is looked up.
  json_set_string(st, "address", json_str(t, "server") + ":5060");
  json_set_string(st, "registered", "true");
  JsonPtr more = json_new_object();
  json_set(more.get(), "sip_status", st);
  return ok_reply(more.get());
}

// Returns one page of the list. With five extensions, start 3 gives the last two, and start 5
// gives an empty page with total still 5.
HttpReply pbx_extensions(const HttpRequest& req, const Args&, std::string* check) {
  HttpReply refusal;
  json_object* t = token_record(req, check, &refusal);
  if (t == nullptr) return refusal;
  std::string start = req.param("start"), limit_text = req.param("limit");
  // Nine digits at most keep std::stol in range even where long has 32 bits, so it cannot throw.
  if (start.empty() || start.size() > 9 || start.find_first_not_of("0123456789") != std::string::npos)
    return code_reply(1002, "start must be a number");
  // Unlike start, an unusable limit is not refused but falls back to 100. A limit of 250 is cut to
  // 100, and 0 gives an empty page.
  long limit = 100;
  if (!limit_text.empty() && limit_text.size() <= 9 && limit_text.find_first_not_of("0123456789") == std::string::npos)
    limit = std::stol(limit_text);
  if (limit > 100) limit = 100;
  json_object* all = json_get(pbx(), "extensions");
  size_t total = all ? json_object_array_length(all) : 0;
  json_object* page = json_object_new_array();
  // Each entry gets an extra reference through json_object_get because the page takes ownership of
  // what is added. Without it, releasing the reply would free extensions that the state still
  // holds.
  for (size_t i = static_cast<size_t>(std::stol(start));
       i < total && static_cast<long>(json_object_array_length(page)) < limit; ++i)
    json_object_array_add(page, json_object_get(json_object_array_get_idx(all, i)));
  JsonPtr more = json_new_object();
  json_set(more.get(), "extensions", page);
  json_set_string(more.get(), "join_prefix", json_str(pbx(), "join_prefix"));
  // Counts the whole list, not the page, so the client can tell whether more remains to be
  // fetched.
  json_set_int(more.get(), "total", static_cast<long>(total));
  return ok_reply(more.get());
}
