// vantorctl: talks to a running vantord the way the device's web server does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "param_client.h"
#include "vantord/device/agent_message.h"

namespace {

// The defaults and exit statuses are spelled out in this text, while the program takes them from
// kParamPort, ParamCallOptions and the returns in main(); a change there has to be repeated here.
constexpr const char* kUsage =
    "usage: vantorctl [options] COMMAND [ARGS...]\n"
    "\n"
    "Parameter Service requests (UDP 127.0.0.1:6907):\n"
    "  get ID                 method=gw.config.get&id=ID\n"
    "  set NAME=VALUE...      method=gw.config.set&NAME=VALUE&...\n"
    "  action NAME=VALUE...   method=gw.app.action&NAME=VALUE&...\n"
    "  report TEXT            method=gw.boa.report&TEXT\n"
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
    "  --gap MS         after a reply, milliseconds to wait for another (default 1500)\n"
    "  --expect N       stop after N replies\n"
    "  --marker ECHO    ask for the marker in the reply, with this echo value\n"
    "  --plain          print each reply's text exactly as received, one per line\n"
    "  --header         also print each reply's header words\n"
    "  -h, --help       this text\n"
    "\n"
    "Exit status: 0 when a reply (or answer) came, 1 when none came in time, 2 for a usage\n"
    "error, 3 when the request could not be sent or nothing listens on the port.\n";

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

}  // namespace

int main(int argc, char** argv) {
  ParamCallOptions opt;
  const char* env_root = std::getenv("VANTORD_ROOT");
  std::string root = env_root ? env_root : "";
  bool plain = false, show_header = false;
  int i = 1;
  // Options end at the first argument without a leading '-', so they must precede the command: in
  // "get 5 --plain" the last word counts as a second argument of get and leads to a usage error.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string a = argv[i];
    long v = 0;
    // Takes the option's value by moving i onto it, so that the loop's own ++i then goes on to the
    // next option; null when the command line ends first.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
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
    } else if (a == "--marker") {
      const char* s = next();
      if (!s || !parse_number(s, 0, 0xffffffffL, &v)) return usage_error("--marker needs an echo value");
      opt.header.marker = kParamMarker;
      opt.header.echo_value = static_cast<uint32_t>(v);
    } else if (a == "--plain") {
      plain = true;
    } else if (a == "--header") {
      show_header = true;
    } else {
      return usage_error(("unknown option " + a).c_str());
    }
  }
  // The root is put in front of paths such as "/var/run/vantord_ctl", so "/" becomes "" and
  // "/srv/dev/" becomes "/srv/dev".
  if (!root.empty() && root.back() == '/') root.pop_back();
  if (i >= argc) return usage_error("no command");
  const std::string cmd = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);

  // Control socket commands.
  if (cmd == "loglevel" || cmd == "device" || cmd == "uuid") {
    std::string err;
    ControlAnswer ans;
    int rc;
    if (cmd == "loglevel") {
      long v = 0;
      if (args.size() != 1 || !parse_number(args[0].c_str(), -1000, 1000, &v)) return usage_error("loglevel N");
      // Without an answer to fill, control_call returns once the datagram is sent, so success here
      // says nothing about the daemon having acted on it.
      rc = control_call(root, AGENT_MSG_LOG_LEVEL, args[0], nullptr, 0, &err);
      if (rc == 0) printf("log level %ld sent\n", v);
    } else {
      if (cmd == "device" ? !args.empty() : args.size() != 1)
        return usage_error(cmd == "device" ? "device" : "uuid TEXT");
      // The wait is capped at 5 s: the default of 30000 ms becomes 5000, while --timeout 2 stays
      // at 2000.
      rc = control_call(root, cmd == "device" ? AGENT_MSG_DEVICE_KEY : AGENT_MSG_DERIVE_ID, args.empty() ? "" : args[0],
                        &ans, opt.timeout_ms < 5000 ? opt.timeout_ms : 5000, &err);
      if (rc == 0) printf("type 0x%04x text \"%s\"\n", ans.type, ans.text.c_str());
    }
    if (rc != 0) fprintf(stderr, "vantorctl: %s\n", err.c_str());
    // The 1 of control_call (no answer) stays 1 and its -1 becomes 3, as the usage text promises.
    return rc == 0 ? 0 : rc == 1 ? 1 : 3;
  }

  std::string text;
  if (cmd == "get") {
    if (args.size() != 1) return usage_error("get ID");
    text = "method=gw.config.get&id=" + args[0];
  } else if (cmd == "set" || cmd == "action") {
    if (args.empty()) return usage_error((cmd + " NAME=VALUE...").c_str());
    // The arguments are checked before anything is sent, so one bad pair stops the whole request.
    for (const auto& p : args)
      if (p.find('=') == std::string::npos) return usage_error(("not NAME=VALUE: " + p).c_str());
    text = join_pairs(cmd == "set" ? "gw.config.set" : "gw.app.action", args);
  } else if (cmd == "report") {
    if (args.size() != 1) return usage_error("report TEXT");
    text = "method=gw.boa.report&" + args[0];
  } else if (cmd == "raw" || cmd == "bare") {
    if (args.size() != 1) return usage_error((cmd + " TEXT").c_str());
    text = unescape(args[0]);
  } else {
    return usage_error(("unknown command " + cmd).c_str());
  }
  // Only the composed requests are held to the limit; raw and bare texts are passed on whatever
  // their length.
  if (cmd != "raw" && cmd != "bare" && text.size() > kParamTextMax) {
    fprintf(stderr, "vantorctl: the request text has %zu bytes; the service reads at most %zu\n", text.size(),
            kParamTextMax);
    return 2;
  }

  ParamClient client(opt.port);
  if (!client.ok()) {
    fprintf(stderr, "vantorctl: cannot open a socket to 127.0.0.1:%u\n", opt.port);
    return 3;
  }
  // A bare text has no header and so no cookie by which call() could match a reply. It goes
  // through send_raw instead, and "sent" means handed to the socket, not received.
  if (cmd == "bare") {
    if (client.send_raw(text) != 0) {
      fprintf(stderr, "vantorctl: send failed\n");
      return 3;
    }
    printf("sent\n");
    return 0;
  }
  std::vector<ParamReply> replies;
  std::string err;
  int rc = client.call(text, opt, &replies, &err);
  // Printing starts after call() has finished, so without --expect even a single reply shows up
  // only when the gap has passed.
  for (const auto& r : replies) {
    if (show_header)
      printf("cookie=%u echo_value=%u marker=0x%x marker_flag=%u\n", r.header.cookie, r.header.echo_value,
             r.header.marker, r.header.marker_flag);
    printf("%s\n", plain ? r.text.c_str() : param_pretty(r.text).c_str());
  }
  if (rc != 0) fprintf(stderr, "vantorctl: %s\n", err.c_str());
  return rc == 0 ? 0 : rc == 1 ? 1 : 3;
}
