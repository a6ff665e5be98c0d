// SPDX-License-Identifier: MIT
#include "status.h"

#include <json-c/json.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "names.h"
#include "vantord/device/agent_message.h"

namespace {

// One reply, parsed; an empty holder when the daemon did not answer.
struct Json {
  json_object* o = nullptr;
  Json() = default;
  explicit Json(json_object* p) : o(p) {}
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
  Json(Json&& other) noexcept : o(other.o) { other.o = nullptr; }
  ~Json() { json_object_put(o); }
};

Json ask(int id, const ParamCallOptions& base) {
  ParamCallOptions opt = base;
  opt.expect = 1;
  std::vector<ParamReply> replies;
  std::string err;
  if (param_call("method=gw.config.get&id=" + std::to_string(id), opt, &replies, &err) != 0) return Json();
  return Json(json_tokener_parse(replies[0].text.c_str()));
}

std::string text(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!o || !json_object_object_get_ex(o, key, &v)) return "";
  return json_object_get_string(v);
}

int number(json_object* o, const char* key, int fallback) {
  json_object* v = nullptr;
  if (!o || !json_object_object_get_ex(o, key, &v)) return fallback;
  return json_object_get_int(v);
}

void add(json_object* o, const char* key, const std::string& value) {
  json_object_object_add(o, key, json_object_new_string(value.c_str()));
}

}  // namespace

std::string module_version() {
  std::ifstream f("/sys/module/kestrun/version");
  std::string v;
  std::getline(f, v);
  return v;
}

int status_command(const std::string& root, const ParamCallOptions& opt, bool json) {
  Json cloud = ask(80000, opt);
  if (!cloud.o) {
    fprintf(stderr, "vantorctl: the daemon does not answer on 127.0.0.1:%u\n", opt.port);
    return 3;
  }
  // The device id of an activated device; the key in the same answer is never shown.
  ControlAnswer ans;
  std::string err, device_id;
  int ctl = control_call(root, AGENT_MSG_DEVICE_KEY, "", &ans, 2000, &err);
  if (ctl == 0 && ans.type == AGENT_MSG_ANSWER) device_id = ans.text.substr(0, ans.text.find(' '));
  Json binding = ask(80002, opt);
  Json plugins = ask(80005, opt);
  const int bind_code = number(binding.o, "code", -1);
  char when[32] = "";
  time_t now = time(nullptr);
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));

  json_object* out = json_object_new_object();
  json_object* act = json_object_new_object();
  json_object_object_add(act, "known", json_object_new_boolean(ctl == 0));
  json_object_object_add(act, "activated", json_object_new_boolean(!device_id.empty()));
  add(act, "device_id", device_id);
  json_object_object_add(out, "activation", act);
  add(out, "run_mode", text(cloud.o, "id80000"));
  add(out, "cloud_agent", text(cloud.o, "id80001"));
  add(out, "ums_server", text(cloud.o, "id80014"));
  json_object* bind = json_object_new_object();
  json_object_object_add(bind, "bound", json_object_new_boolean(text(binding.o, "id80002") == "true"));
  add(bind, "user", text(binding.o, "id80006"));
  json_object_object_add(out, "binding", bind);
  json_object* reach = json_object_new_object();
  json_object_object_add(reach, "reachable", json_object_new_boolean(bind_code == 0));
  json_object_object_add(reach, "code", json_object_new_int(bind_code));
  add(reach, "checked", when);
  json_object_object_add(out, "cloud", reach);
  const std::string kmod = module_version();
  std::string daemon = "?";
  json_object* versions = json_object_new_object();
  add(versions, "vantorctl", VT_VERSION);
  add(versions, "kestrun", kmod);
  json_object* list = json_object_new_array();
  const size_t n =
      plugins.o && json_object_is_type(plugins.o, json_type_array) ? json_object_array_length(plugins.o) : 0;
  for (size_t i = 0; i < n; ++i) {
    json_object* p = json_object_array_get_idx(plugins.o, i);
    json_object* e = json_object_new_object();
    const int st = number(p, "status", -1);
    add(e, "name", text(p, "pluginName"));
    add(e, "version", text(p, "pluginVersion"));
    add(e, "new_version", text(p, "pluginNewVersion"));
    json_object_object_add(e, "status", json_object_new_int(st));
    add(e, "status_name", status_name(st));
    json_object_array_add(list, e);
    if (text(p, "pluginName") == "vantord") {
      daemon = text(p, "pluginVersion");
      add(versions, "vantord", daemon);
    }
  }
  json_object_object_add(out, "versions", versions);
  json_object_object_add(out, "plugins", list);

  if (json) {
    printf("%s\n", json_object_to_json_string_ext(out, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_put(out);
    return 0;
  }
  printf("activation   %s\n", ctl != 0            ? ("unknown (" + err + ")").c_str()
                              : device_id.empty() ? "not activated"
                                                  : ("activated, device " + device_id).c_str());
  printf("binding      %s\n", !binding.o ? "unknown (no reply)"
                              : text(binding.o, "id80002") == "true"
                                  ? ("bound to user " + text(binding.o, "id80006")).c_str()
                                  : "not bound");
  printf("run mode     %s (cloud agent: %s)\n", text(cloud.o, "id80000").c_str(),
         text(cloud.o, "id80001").empty() ? "no status" : text(cloud.o, "id80001").c_str());
  if (bind_code == 0)
    printf("cloud        reachable, last contact %s\n", when);
  else
    printf("cloud        not reachable (code %d at %s)\n", bind_code, when);
  printf("versions     vantord %s, vantorctl %s, kestrun %s\n", daemon.c_str(), VT_VERSION,
         kmod.empty() ? "not loaded" : kmod.c_str());
  for (size_t i = 0; i < json_object_array_length(list); ++i) {
    json_object* e = json_object_array_get_idx(list, i);
    std::string ver = text(e, "version").empty() ? "-" : text(e, "version");
    std::string next = text(e, "new_version");
    printf("plug-in      %-10s %s%s  %s (%d)\n", text(e, "name").c_str(), ver.c_str(),
           next.empty() || next == text(e, "version") ? "" : (" -> " + next).c_str(), text(e, "status_name").c_str(),
           number(e, "status", -1));
  }
  json_object_put(out);
  return 0;
}
