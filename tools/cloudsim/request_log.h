// SPDX-License-Identifier: MIT
// The request log: one JSON line for every request received, written before the answer is sent.
//
//   {"seq", "time", "conn", "conn_seq", "sni", "host", "service", "route", "method", "target",
//    "path", "query": {name: decoded value}, "query_raw", "head", "body", "after" (bytes received
//    beyond the request when it was taken), "auth_user", "auth_pass", "check" ("ok", or what
//    failed), "status", "code", "fault"}
#pragma once
#include <cstdio>
#include <mutex>
#include <string>

#include "http_message.h"

struct LogEntry {
  long conn = 0, conn_seq = 0;
  std::string sni, service, route, check, fault, after;
  const HttpRequest* req = nullptr;
  int status = 0;
  bool has_code = false;
  int code = 0;
};

class RequestLog {
 public:
  bool open(const std::string& path);
  void write(const LogEntry& e);

 private:
  std::mutex mutex_;
  FILE* file_ = nullptr;
  long seq_ = 0;
};
