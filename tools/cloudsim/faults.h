// SPDX-License-Identifier: MIT
// Misbehaviour on request: rules read from a JSON file that tests may replace at any time
// (it is read again whenever it changes). The file holds {"faults": [RULE, ...]} or the array.
//
// A RULE applies to the requests of one route ("route": a route name, or "*" for every route)
// and to at most "times" of them (default: all). The first rule that applies is used and counts
// one use. What it does:
//   "code": N, "message": T   answer {"code":N,"message":T} without doing the operation
//   "body": T                 answer with this body instead (status 200, application/json)
//   "status": N               HTTP status of the answer
//   "header": T | [T, ...]    header lines added to the answer (replacing one of the same name)
//   "redirect": URL           answer 302 with this Location
//   "delay_ms": N             wait before answering
//   "split": N, "pause_ms": M send the first N bytes of the answer, pause, send the rest
//   "long": N                 pad the JSON answer to N bytes in all (head and body)
//   "no_length": true         leave Content-Length out
//   "close_after": true       close the connection after the answer
//   "extra": T                send these bytes behind the answer, beyond its stated length: a
//   "extra_ms": N             TLS record of their own, N ms later (default: in the same segment)
//   "transport": "stall"      read the request and never answer
//                "reset"      reset the connection (RST) instead of answering
//                "close"      close the connection instead of answering
//                "garbage"    send bytes that are no HTTP response, then close
//                "notjson"    answer 200 with a body that is no JSON
//                "partial"    announce the whole body, send half of it, then close
//
// Rules of the route "handshake" apply to the TLS handshake of a new connection (and only rules
// that name it; "*" does not reach the handshake):
//   "transport": "trickle"    write the server's handshake one byte every "pause_ms" ms
//                             (default 2000), as a cloud behind a choked link
#pragma once
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct Fault {
  std::string route = "*";
  long times = -1;
  int code = -1;
  std::string message = "fault";
  bool has_body = false;
  std::string body;
  int status = -1;
  std::vector<std::string> headers;
  std::string redirect;
  int delay_ms = 0;
  long split = -1;
  int pause_ms = 0;
  long long_total = -1;
  bool no_length = false;
  bool close_after = false;
  std::string extra;
  int extra_ms = 0;
  std::string transport;
  std::string text;  // the rule as written, for the request log
};

class FaultTable {
 public:
  void set_file(const std::string& path) { path_ = path; }
  // The rule for a request of `route`, counted as used; none when no rule applies.
  std::optional<Fault> take(const std::string& route);
  // The same for the rules that name `route` itself ("*" left out).
  std::optional<Fault> take_exact(const std::string& route);

 private:
  void reload_if_changed();
  std::optional<Fault> take_rule(const std::string& route, bool any_route);
  std::string path_;
  std::mutex mutex_;
  std::vector<Fault> rules_;
  ino_t ino_ = 0;
  off_t size_ = -1;
  long mtime_ns_ = -1;
  time_t mtime_s_ = 0;
};
