// SPDX-License-Identifier: MIT
// The device-management API: device ids, activation with device keys, binding, reports,
// authorisation codes.
#include <string>

#include "services.h"
#include "sim.h"

namespace {

json_object* devices() { return g_sim.state.section("devices"); }
// An empty id is turned away before the lookup, so a request without its id parameter ends as
// "device not found".
json_object* find_device(const std::string& id) { return id.empty() ? nullptr : json_get(devices(), id.c_str()); }

// "KEY" credentials: the device key as user name and "x-auth-device" as password.
bool device_key_ok(const HttpRequest& req, json_object* dev) {
  std::string user, pass;
  // A device that has registered but not activated has no key yet. The empty check below keeps
  // such a record from matching an empty user name.
  std::string key = json_str(dev, "device_key");
  return !key.empty() && basic_credentials(req, &user, &pass) && same_secret(user, key) && pass == "x-auth-device";
}

// The device of a KEY-authorised request, or the refusal in *refusal.
json_object* keyed_device(const HttpRequest& req, const std::string& id, std::string* check, HttpReply* refusal) {
  // The order decides what the caller learns: first whether the device exists, then whether its
  // key fits, last whether it is active. Handlers return *refusal as it is when the result is
  // nullptr, except api_upgrade_apps, which builds its own error object.
  json_object* dev = find_device(id);
  if (dev == nullptr) {
    *check = "device";
    *refusal = code_reply(1004, "device not found");
    return nullptr;
  }
  if (!device_key_ok(req, dev)) {
    *check = "key";
    *refusal = code_reply(2201, "device key invalid");
    return nullptr;
  }
  // Registration alone stores no key and so already fails above with 2201. This test catches a
  // record that has a key but is not marked active. It shares code 1004 with the unknown device,
  // and *check tells the two apart.
  if (json_str(dev, "active_state") != "true") {
    *check = "inactive";
    *refusal = code_reply(1004, "device not activated");
    return nullptr;
  }
  return dev;
}

}  // namespace

// Activation cannot use a device key, since it is what hands the key out. The request is signed
// instead: sign must be the HMAC-SHA1 hex of device_mac followed directly by timestamp. Nothing in
// the state changes until the signature and the id have been accepted.
HttpReply api_activate(const HttpRequest& req, const Args& args, std::string* check) {
  std::string mac = req.param("device_mac"), ts = req.param("timestamp"), sign = req.param("sign");
  if (mac.empty() || ts.empty() || sign.empty()) {
    *check = "missing";
    return code_reply(1002, "device_mac, timestamp and sign required");
  }
  // The timestamp is part of the signed text, so a caller cannot refresh an old request without
  // signing it again.
  if (!timestamp_fresh(ts)) {
    *check = "timestamp";
    return code_reply(1001, "timestamp out of range");
  }
  if (!same_secret(hmac_sha1_hex(g_sim.keys.get("device_sign_key"), mac + ts), sign)) {
    *check = "sign";
    return code_reply(1001, "sign error");
  }
  *check = "ok";
  json_object* macs = g_sim.state.section("macs");
  std::string id = args[0];
  // rfind with position 0 is a prefix test: an id that begins with "devid" counts as a
  // placeholder. Other ids are taken as given, but an id already recorded with a different MAC
  // address is refused.
  if (id.rfind("devid", 0) == 0) {
    // No id yet: the MAC address names the device; a new one gets an id.
    id = json_str(macs, mac.c_str());
    if (id.empty()) id = make_device_id();
  } else if (json_object* known = find_device(id); known != nullptr && json_str(known, "mac") != mac) {
    *check = "mac";
    return code_reply(1004, "device id belongs to another device");
  }
  json_object* dev = json_child(devices(), id.c_str());
  json_set_string(dev, "mac", mac);
  // This reverse entry lets a later request with a placeholder id find the same device by its MAC
  // address. Without it, the activation that follows a registration would make a second device.
  json_set_string(macs, mac.c_str(), id);
  // Defaults go in only where the field is absent, so a device that registers or activates again
  // keeps its binding.
  if (!json_get(dev, "bind_status")) json_set_string(dev, "bind_status", "false");
  if (!json_get(dev, "active_state")) json_set_string(dev, "active_state", "false");

  JsonPtr more = json_new_object();
  json_set_string(more.get(), "device_id", id);
  if (req.has_param("platform")) {
    // Registration only: the device learns its id and activates in a second request.
    json_set_string(dev, "platform", req.param("platform"));
    json_set_string(dev, "product_type", req.param("product_type"));
  } else {
    // An activation always makes a new key and overwrites the stored one. Requests that still use
    // the previous key then fail in device_key_ok with 2201.
    std::string key = random_hex(32);
    json_set_string(dev, "device_key", key);
    json_set_string(dev, "active_state", "true");
    json_set_string(more.get(), "device_key", key);
    json_set_string(more.get(), "active_state", "true");
  }
  // Saved before the reply is built into its final form, so the id and key handed to the device
  // are already in the state.
  save_state();
  return ok_reply(more.get());
}

// Read-only, so there is no save_state. The reply is a "devices" array with a single entry for the
// device in the path.
HttpReply api_devinfo(const HttpRequest& req, const Args& args, std::string* check) {
  HttpReply refusal;
  json_object* dev = keyed_device(req, args[0], check, &refusal);
  if (dev == nullptr) return refusal;
  *check = "ok";
  JsonPtr entry = json_new_object();
  json_set_string(entry.get(), "device_id", args[0]);
  for (const char* k : {"bind_status", "user_id", "active_state"}) json_set_string(entry.get(), k, json_str(dev, k));
  JsonPtr more = json_new_object();
  json_object* list = json_object_new_array();
  // The array takes ownership of the entry, hence release(): if the JsonPtr kept it, the object
  // would be freed twice. The array in turn is handed to the reply object.
  json_object_array_add(list, entry.release());
  json_set(more.get(), "devices", list);
  return ok_reply(more.get());
}

// The device id arrives as metric_id. *check is "ok" once the key is accepted, so a later refusal
// for a bad parameter shows up in the reply code and not in *check.
HttpReply api_metrics(const HttpRequest& req, const Args&, std::string* check) {
  HttpReply refusal;
  json_object* dev = keyed_device(req, req.param("metric_id"), check, &refusal);
  if (dev == nullptr) return refusal;
  *check = "ok";
  std::string name = req.param("metric_name");
  if (req.param("metric_type") != "device") return code_reply(1002, "metric_type must be device");
  if (name == "deviceBoot") {
    std::string uptime = req.param("uptime");
    if (uptime.empty()) return code_reply(1002, "uptime required");
    // Just the last uptime is remembered. Two boots reported with uptime 100 give success and then
    // 2005; after a report of 200, another 100 is accepted again.
    if (json_str(dev, "boot_uptime") == uptime) return code_reply(2005, "boot already reported");
    json_set_string(dev, "boot_uptime", uptime);
  } else if (name == "agentUpgrade") {
    json_object* list = json_get(dev, "upgrades");
    // The first upgrade report creates the list, and a value of another type is replaced by an
    // empty array. The list is attached to the device before the entry is added, and the pointer
    // is used on after that.
    if (list == nullptr || !json_object_is_type(list, json_type_array)) {
      list = json_object_new_array();
      json_set(dev, "upgrades", list);
    }
    json_object* entry = json_object_new_object();
    // The entry is copied from the form body, while metric_name and the other parameters tested
    // above come from the query string.
    for (const auto& [k, v] : split_fields(req.body, true)) json_set_string(entry, k.c_str(), v);
    json_object_array_add(list, entry);
  } else {
    return code_reply(1002, "unknown metric_name");
  }
  save_state();
  return ok_reply();
}

HttpReply api_device_update(const HttpRequest& req, const Args& args, std::string* check) {
  HttpReply refusal;
  json_object* dev = keyed_device(req, args[0], check, &refusal);
  if (dev == nullptr) return refusal;
  *check = "ok";
  if (req.query.empty()) return code_reply(1002, "nothing to update");
  // Reported fields go into an object of their own. A query field named device_key or active_state
  // therefore cannot overwrite the server's own field on the device.
  json_object* reported = json_child(dev, "reported");
  for (const auto& [k, v] : req.query) json_set_string(reported, k.c_str(), v);
  save_state();
  return ok_reply();
}

// Binding is authorised by a user's token and not by the device key, so keyed_device is not used
// and the device need not be active.
HttpReply api_bind(const HttpRequest& req, const Args& args, std::string* check) {
  json_object* dev = find_device(args[0]);
  if (dev == nullptr) {
    *check = "device";
    return code_reply(1004, "device not found");
  }
  // The credential is an account token (from the login) or an activation token, each followed by ":".
  std::string token, rest;
  std::string user;
  // basic_credentials fails without a colon, which is why the token must be followed by ":". The
  // part behind the colon is read into rest and ignored.
  if (basic_credentials(req, &token, &rest) && !token.empty()) {
    user = json_str(g_sim.state.section("account_tokens"), token.c_str());
    // Activation tokens are consulted when the login tokens have no match, so a token present in
    // both sections resolves to the login's user.
    if (user.empty()) user = json_str(g_sim.state.section("activation_tokens"), token.c_str());
  }
  if (user.empty()) {
    *check = "token";
    return code_reply(2101, "token invalid");
  }
  *check = "ok";
  json_object* account = json_get(g_sim.state.section("accounts"), user.c_str());
  json_set_string(dev, "bind_status", "true");
  // The token yields a user name. If an account has that name, its user_id is stored; otherwise
  // the name found through the token serves as the id itself. Binding a bound device again
  // replaces its user.
  json_set_string(dev, "user_id", account ? json_str(account, "user_id") : user);
  save_state();
  JsonPtr more = json_new_object();
  json_set_string(more.get(), "bind_status", "true");
  json_set_string(more.get(), "user_id", json_str(dev, "user_id"));
  return ok_reply(more.get());
}

// Clears the binding and leaves the key and active_state alone, so the device can go on making
// keyed requests and be bound again without activating.
HttpReply api_unbind(const HttpRequest& req, const Args& args, std::string* check) {
  HttpReply refusal;
  json_object* dev = keyed_device(req, args[0], check, &refusal);
  if (dev == nullptr) return refusal;
  *check = "ok";
  json_set_string(dev, "bind_status", "false");
  json_set_string(dev, "user_id", "");
  save_state();
  JsonPtr more = json_new_object();
  json_set_string(more.get(), "bind_status", "false");
  return ok_reply(more.get());
}

// A device has one code at a time: a new one overwrites the old, and clearing grantee_id keeps a
// grantee of the old code from appearing under the new one.
HttpReply api_authcode_create(const HttpRequest& req, const Args&, std::string* check) {
  HttpReply refusal;
  json_object* dev = keyed_device(req, req.param("device_id"), check, &refusal);
  if (dev == nullptr) return refusal;
  *check = "ok";
  std::string code = random_hex(8);
  json_set_string(dev, "authcode", code);
  json_set_string(dev, "grantee_id", "");
  save_state();
  JsonPtr more = json_new_object();
  json_set_string(more.get(), "device_authcode", code);
  return ok_reply(more.get());
}

// Reports the stored code and grantee without changing them. After a create, grantee_id is empty
// until something else fills it in.
HttpReply api_authcode_get(const HttpRequest& req, const Args&, std::string* check) {
  HttpReply refusal;
  json_object* dev = keyed_device(req, req.param("device_id"), check, &refusal);
  if (dev == nullptr) return refusal;
  *check = "ok";
  JsonPtr more = json_new_object();
  json_set_string(more.get(), "device_authcode", json_str(dev, "authcode"));
  json_set_string(more.get(), "grantee_id", json_str(dev, "grantee_id"));
  return ok_reply(more.get());
}

HttpReply api_authcode_delete(const HttpRequest& req, const Args& args, std::string* check) {
  HttpReply refusal;
  json_object* dev = keyed_device(req, req.param("device_id"), check, &refusal);
  if (dev == nullptr) return refusal;
  *check = "ok";
  std::string code = json_str(dev, "authcode");
  // The caller must name the current code. The empty test matters after a deletion, which stores
  // "": an empty path argument would otherwise match it.
  if (code.empty() || code != args[0]) return code_reply(1005, "authorisation code not found");
  json_set_string(dev, "authcode", "");
  json_set_string(dev, "grantee_id", "");
  save_state();
  JsonPtr more = json_new_object();
  json_set_string(more.get(), "device_authcode", "");
  return ok_reply(more.get());
}

// The upgrade offers: {"status":"ok","data":OFFER} for an app with an offer in the state.
HttpReply api_upgrade_apps(const HttpRequest& req, const Args& args, std::string* check) {
  HttpReply refusal;
  json_object* dev = keyed_device(req, req.param("device_id"), check, &refusal);
  JsonPtr o = json_new_object();
  if (dev == nullptr) {
    json_set_string(o.get(), "status", "error");
    // These clients expect a "status" object, so the refusal's body is dropped and its code alone
    // carried over. An inactive device also gets the text "device not found".
    json_set_string(o.get(), "message", *check == "key" ? "device key invalid" : "device not found");
    json_set_int(o.get(), "code", refusal.code);
    return json_reply(o.get());
  }
  *check = "ok";
  json_object* offer = json_get(g_sim.state.section("offers"), args[0].c_str());
  if (offer == nullptr) {
    json_set_string(o.get(), "status", "error");
    json_set_string(o.get(), "message", "no offer for this app");
  } else {
    json_set_string(o.get(), "status", "ok");
    // json_object_get takes one more reference. The reply gives up its own when it is freed, and
    // the offer stays alive in the state.
    json_set(o.get(), "data", json_object_get(offer));
  }
  return json_reply(o.get());
}
