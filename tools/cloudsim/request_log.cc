// SPDX-License-Identifier: MIT
#include "request_log.h"

#include <ctime>

#include "json_util.h"

bool RequestLog::open(const std::string& path) {
  // Append mode keeps the lines of an earlier run, though seq starts again at 1; "e" closes the
  // file on exec.
  file_ = std::fopen(path.c_str(), "ae");
  return file_ != nullptr;
}

void RequestLog::write(const LogEntry& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  JsonPtr o = json_new_object();
  json_set_int(o.get(), "seq", ++seq_);
  json_set_int(o.get(), "time", static_cast<long>(std::time(nullptr)));
  json_set_int(o.get(), "conn", e.conn);
  json_set_int(o.get(), "conn_seq", e.conn_seq);
  json_set_string(o.get(), "sni", e.sni);
  json_set_string(o.get(), "service", e.service);
  json_set_string(o.get(), "route", e.route);
  if (const HttpRequest* r = e.req) {
    json_set_string(o.get(), "host", r->header("Host"));
    json_set_string(o.get(), "method", r->method);
    json_set_string(o.get(), "target", r->target);
    json_set_string(o.get(), "path", r->path);
    json_object* q = json_object_new_object();
    for (const auto& [n, v] : r->query) json_set_string(q, n.c_str(), v);
    json_set(o.get(), "query", q);
    json_set_string(o.get(), "query_raw", r->query_raw);
    json_set_string(o.get(), "head", r->head);
    json_set_string(o.get(), "body", r->body);
    json_set_string(o.get(), "after", e.after);
    std::string user, pass;
    if (basic_credentials(*r, &user, &pass)) {
      json_set_string(o.get(), "auth_user", user);
      json_set_string(o.get(), "auth_pass", pass);
    }
  }
  json_set_string(o.get(), "check", e.check);
  json_set_int(o.get(), "status", e.status);
  if (e.has_code) json_set_int(o.get(), "code", e.code);
  if (!e.fault.empty()) json_set_string(o.get(), "fault", e.fault);
  if (file_ != nullptr) {
    std::fprintf(file_, "%s\n", sim_json_text(o.get()).c_str());
    std::fflush(file_);
  }
}
