// SPDX-License-Identifier: MIT
// vantorctl: talks to a running vantord the way the device's web server does.
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "names.h"
#include "param_client.h"
#include "status.h"
#include "vantord/device/agent_message.h"

namespace {

constexpr const char* kUsage =
    "usage: vantorctl [options] COMMAND [ARGS...]\n"
    "\n"
    "  status                 the device at a glance: activation, binding, run mode, the cloud,\n"
    "                         versions and the plug-ins' upgrade statuses\n"
    "Parameter Service requests (UDP 127.0.0.1:6907):\n"
    "  get ID|NAME [K=V...]   method=gw.config.get&id=ID (K=V: next=, language=)\n"
    "  set NAME=VALUE...      method=gw.config.set&NAME=VALUE&... (NAME a key or its word)\n"
    "  action NAME=VALUE...   method=gw.app.action&NAME=VALUE&...\n"
    "  report TEXT            method=gw.boa.report&TEXT (never answered)\n"
    "  raw TEXT               TEXT as it stands (\\xHH escapes allowed)\n"
    "  bare TEXT              TEXT without a header (\"keepnimbard\", ...); no reply is awaited\n"
    "Control socket requests (ROOT/var/run/vantord_ctl):\n"
    "  loglevel N             set the daemon's log levels (no answer)\n"
    "  device                 device id and key of an activated device (0x3100)\n"
    "  uuid TEXT              identifier derived from 12 characters (0x3101)\n"
    "\n"
    "options:\n"
    "  --root DIR       the daemon's root (default $VANTORD_ROOT, else /)\n"
    "  --port N         the service's UDP port on 127.0.0.1 (default 6907)\n"
    "  --timeout S      seconds to wait for the first reply (default 30)\n"
    "  --gap MS         after a reply, milliseconds to wait for one more when more may come\n"
    "                   (raw requests, or a change that restarts the daemon; default 1500)\n"
    "  --expect N       stop after N replies\n"
    "  --marker ECHO    ask for the marker in the reply, with this echo value\n"
    "  --plain          print each reply's text exactly as received, one per line\n"
    "  --json           print one JSON object: {\"request\",\"result\",\"replies\"} (status: its own)\n"
    "  --header         also print each reply's header words\n"
    "  --version        vantorctl's version\n"
    "  -h, --help       this text\n"
    "\n"
    "Exit status: 0 success, 1 an error reply or a request the daemon does not answer,\n"
    "2 a usage error, 3 no reply (nothing listens, or none came in time).\n";

int usage_error(const char* what) {
  fprintf(stderr, "vantorctl: %s\n(vantorctl --help shows the usage)\n", what);
  return 2;
}

bool parse_number(const char* s, long min, long max, long* out) {
  char* end = nullptr;
  // Base 0 lets the user write 8000 or 0x1f40; a leading zero means octal, so "010" is 8.
  long v = std::strtol(s, &end, 0);
  // An empty text, trailing characters as in "30s" and values outside min..max are refused, and
  // *out is then left as it was.
  if (!*s || *end || v < min || v > max) return false;
  *out = v;
  return true;
}

// "\xHH" becomes the byte HH, so that raw texts can carry any byte.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Two hex digits have to follow the x: a\x41b becomes aAb, while \x4 at the end of the text or
    // \xzz is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string join_pairs(const std::string& method, const std::vector<std::string>& pairs) {
  std::string text = "method=" + method;
  // The pairs are joined as typed, with no escaping: a=1 and b=2 under gw.config.set give
  // "method=gw.config.set&a=1&b=2".
  for (const auto& p : pairs) text += "&" + p;
  return text;
}

void print_help() {
  fputs(kUsage, stdout);
  printf("\nQuery ids and their names (get):\n%s", query_list().c_str());
  printf("\nChanges (set), by key or word:\n%s", change_list().c_str());
  printf("\nActions (action):\n%s", action_list().c_str());
  printf("\nPlug-in statuses:\n%s", status_list().c_str());
}

// A request the daemon would not answer: refused here at once, with what it does answer.
int refuse(const std::string& what, const std::string& list) {
  fprintf(stderr, "vantorctl: the daemon does not answer %s; it answers:\n%s", what.c_str(), list.c_str());
  return 1;
}

// The result of one reply: false for an object whose "result" is not "ok".
bool reply_ok(const std::string& text) {
  json_object* o = json_tokener_parse(text.c_str());
  json_object* r = nullptr;
  bool ok = !(o && json_object_is_type(o, json_type_object) && json_object_object_get_ex(o, "result", &r) &&
              std::string(json_object_get_string(r)) != "ok");
  json_object_put(o);
  return ok;
}

// The plug-in statuses of a status list by name, for a person reading it.
void print_statuses(const std::string& text) {
  json_object* a = json_tokener_parse(text.c_str());
  if (a && json_object_is_type(a, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(a); ++i) {
      json_object *p = json_object_array_get_idx(a, i), *name = nullptr, *st = nullptr;
      if (json_object_object_get_ex(p, "pluginName", &name) && json_object_object_get_ex(p, "status", &st))
        printf("%s: %s (%d)\n", json_object_get_string(name), status_name(json_object_get_int(st)),
               json_object_get_int(st));
    }
  }
  json_object_put(a);
}

void print_json(const std::string& request, const char* result, const std::vector<ParamReply>& replies) {
  json_object* out = json_object_new_object();
  json_object_object_add(out, "request", json_object_new_string_len(request.data(), static_cast<int>(request.size())));
  json_object_object_add(out, "result", json_object_new_string(result));
  json_object* list = json_object_new_array();
  for (const auto& r : replies) {
    json_object* o = json_tokener_parse(r.text.c_str());
    json_object_array_add(list, o ? o : json_object_new_string_len(r.text.data(), static_cast<int>(r.text.size())));
  }
  json_object_object_add(out, "replies", list);
  printf("%s\n", json_object_to_json_string_ext(out, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
  json_object_put(out);
}

}  // namespace

int main(int argc, char** argv) {
  ParamCallOptions opt;
  const char* env_root = std::getenv("VANTORD_ROOT");
  std::string root = env_root ? env_root : "";
  bool plain = false, show_header = false, json = false, expect_set = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string a = argv[i];
    long v = 0;
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "-h" || a == "--help") {
      print_help();
      return 0;
    } else if (a == "--version") {
      printf("vantorctl %s\n", VT_VERSION);
      return 0;
    } else if (a == "--root") {
      const char* s = next();
      if (!s) return usage_error("--root needs a directory");
      root = s;
    } else if (a == "--port") {
      const char* s = next();
      if (!s || !parse_number(s, 1, 65535, &v)) return usage_error("--port needs a port number");
      opt.port = static_cast<uint16_t>(v);
    } else if (a == "--timeout") {
      const char* s = next();
      if (!s || !parse_number(s, 1, 3600, &v)) return usage_error("--timeout needs seconds (1 to 3600)");
      opt.timeout_ms = static_cast<int>(v * 1000);
    } else if (a == "--gap") {
      const char* s = next();
      if (!s || !parse_number(s, 0, 600000, &v)) return usage_error("--gap needs milliseconds");
      opt.gap_ms = static_cast<int>(v);
    } else if (a == "--expect") {
      const char* s = next();
      if (!s || !parse_number(s, 1, 1000, &v)) return usage_error("--expect needs a count");
      opt.expect = static_cast<size_t>(v);
      expect_set = true;
    } else if (a == "--marker") {
      const char* s = next();
      if (!s || !parse_number(s, 0, 0xffffffffL, &v)) return usage_error("--marker needs an echo value");
      opt.header.marker = kParamMarker;
      opt.header.echo_value = static_cast<uint32_t>(v);
    } else if (a == "--plain") {
      plain = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--header") {
      show_header = true;
    } else {
      return usage_error(("unknown option " + a).c_str());
    }
  }
  if (!root.empty() && root.back() == '/') root.pop_back();
  if (i >= argc) return usage_error("no command");
  const std::string cmd = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);

  if (cmd == "status") {
    if (!args.empty()) return usage_error("status takes no arguments");
    return status_command(root, opt, json);
  }

  // Control socket commands.
  if (cmd == "loglevel" || cmd == "device" || cmd == "uuid") {
    std::string err;
    ControlAnswer ans;
    int rc;
    if (cmd == "loglevel") {
      long v = 0;
      if (args.size() != 1 || !parse_number(args[0].c_str(), -1000, 1000, &v)) return usage_error("loglevel N");
      rc = control_call(root, AGENT_MSG_LOG_LEVEL, args[0], nullptr, 0, &err);
      if (rc == 0) printf("log level %ld sent\n", v);
    } else {
      if (cmd == "device" ? !args.empty() : args.size() != 1)
        return usage_error(cmd == "device" ? "device" : "uuid TEXT");
      rc = control_call(root, cmd == "device" ? AGENT_MSG_DEVICE_KEY : AGENT_MSG_DERIVE_ID, args.empty() ? "" : args[0],
                        &ans, opt.timeout_ms < 5000 ? opt.timeout_ms : 5000, &err);
      if (rc == 0) printf("type 0x%04x text \"%s\"\n", ans.type, ans.text.c_str());
    }
    if (rc != 0) fprintf(stderr, "vantorctl: %s\n", err.c_str());
    return rc == 0 ? 0 : 3;
  }

  std::string text;
  bool no_reply = cmd == "bare" || cmd == "report";  // the daemon never answers these
  size_t replies_due = 0;                            // 0: not known, collect by the gap
  const QueryName* query = nullptr;
  if (cmd == "get") {
    if (args.empty()) return usage_error("get ID [NAME=VALUE...]");
    query = find_query(args[0]);
    if (!query) return refuse("id " + args[0], query_list());
    text = "method=gw.config.get&id=" + std::to_string(query->id);
    for (size_t k = 1; k < args.size(); ++k) {
      if (args[k].find('=') == std::string::npos) return usage_error(("not NAME=VALUE: " + args[k]).c_str());
      text += "&" + args[k];
    }
    replies_due = 1;
  } else if (cmd == "set" || cmd == "action") {
    if (args.empty()) return usage_error((cmd + " NAME=VALUE...").c_str());
    for (const auto& p : args)
      if (p.find('=') == std::string::npos) return usage_error(("not NAME=VALUE: " + p).c_str());
    std::vector<std::string> unknown;
    int due = cmd == "set" ? change_replies(&args, &unknown) : action_replies(args, &unknown);
    if (!unknown.empty()) return refuse(unknown[0], cmd == "set" ? change_list() : action_list());
    text = join_pairs(cmd == "set" ? "gw.config.set" : "gw.app.action", args);
    replies_due = static_cast<size_t>(due);
    no_reply = due == 0;
  } else if (cmd == "report") {
    if (args.size() != 1) return usage_error("report TEXT");
    text = "method=gw.boa.report&" + args[0];
  } else if (cmd == "raw" || cmd == "bare") {
    if (args.size() != 1) return usage_error((cmd + " TEXT").c_str());
    text = unescape(args[0]);
  } else {
    return usage_error(("unknown command " + cmd).c_str());
  }
  if (cmd != "raw" && cmd != "bare" && text.size() > kParamTextMax) {
    fprintf(stderr, "vantorctl: the request text has %zu bytes; the service reads at most %zu\n", text.size(),
            kParamTextMax);
    return 2;
  }
  if (!expect_set && replies_due) opt.expect = replies_due;

  ParamClient client(opt.port);
  if (!client.ok()) {
    fprintf(stderr, "vantorctl: cannot open a socket to 127.0.0.1:%u\n", opt.port);
    return 3;
  }
  if (no_reply) {
    // Sent with its header (bare: as it stands); nothing comes back for it.
    int rc = cmd == "bare" ? client.send_raw(text) : client.send_raw(param_datagram(opt.header, text));
    if (rc != 0) {
      fprintf(stderr, "vantorctl: send failed\n");
      return 3;
    }
    if (json)
      print_json(text, "sent", {});
    else
      printf("sent\n");
    return 0;
  }
  std::vector<ParamReply> replies;
  std::string err;
  int rc = client.call(text, opt, &replies, &err);
  bool ok = true;
  for (const auto& r : replies) ok = ok && reply_ok(r.text);
  const char* result = rc != 0 && replies.empty() ? "no reply" : ok ? "ok" : "error";
  if (json) {
    print_json(text, result, replies);
  } else {
    for (const auto& r : replies) {
      if (show_header)
        printf("cookie=%u echo_value=%u marker=0x%x marker_flag=%u\n", r.header.cookie, r.header.echo_value,
               r.header.marker, r.header.marker_flag);
      printf("%s\n", plain ? r.text.c_str() : param_pretty(r.text).c_str());
      if (!plain && query && (query->id == 80005 || query->id == 80025)) print_statuses(r.text);
    }
  }
  if (replies.empty()) {
    fprintf(stderr, "vantorctl: %s\n", err.c_str());
    return 3;
  }
  return ok ? 0 : 1;
}
