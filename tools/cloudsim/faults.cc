// SPDX-License-Identifier: MIT
#include "faults.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "json_util.h"

namespace {

long get_long(json_object* o, const char* key, long def) {
  json_object* v = json_get(o, key);
  return v ? static_cast<long>(json_object_get_int64(v)) : def;
}

bool get_bool(json_object* o, const char* key) {
  json_object* v = json_get(o, key);
  return v && json_object_get_boolean(v);
}

Fault parse_rule(json_object* r) {
  Fault f;
  f.text = sim_json_text(r);
  if (json_get(r, "route")) f.route = json_str(r, "route");
  f.times = get_long(r, "times", -1);
  f.code = static_cast<int>(get_long(r, "code", -1));
  if (json_get(r, "message")) f.message = json_str(r, "message");
  if (json_get(r, "body")) {
    f.has_body = true;
    f.body = json_str(r, "body");
  }
  f.status = static_cast<int>(get_long(r, "status", -1));
  if (json_object* h = json_get(r, "header")) {
    if (json_object_is_type(h, json_type_array)) {
      for (size_t i = 0; i < json_object_array_length(h); ++i)
        f.headers.push_back(json_object_get_string(json_object_array_get_idx(h, i)));
    } else {
      f.headers.push_back(json_object_get_string(h));
    }
  }
  f.redirect = json_str(r, "redirect");
  f.delay_ms = static_cast<int>(get_long(r, "delay_ms", 0));
  f.split = get_long(r, "split", -1);
  f.pause_ms = static_cast<int>(get_long(r, "pause_ms", 0));
  f.long_total = get_long(r, "long", -1);
  f.no_length = get_bool(r, "no_length");
  f.close_after = get_bool(r, "close_after");
  f.extra = json_str(r, "extra");
  f.extra_ms = static_cast<int>(get_long(r, "extra_ms", 0));
  f.transport = json_str(r, "transport");
  return f;
}

}  // namespace

// Runs with mutex_ held by take(), as it replaces the rules that take() walks.
void FaultTable::reload_if_changed() {
  struct stat st {};
  if (path_.empty() || stat(path_.c_str(), &st) != 0) {
    // size_ of -1 means no file is loaded. Removing the file drops its rules, and since no real
    // file has that size, one that appears later is read.
    if (size_ != -1) rules_.clear();
    size_ = -1;
    return;
  }
  // Inode, size and modification time are compared together: a file renamed into place differs by
  // inode even if its size and time are the same.
  if (st.st_ino == ino_ && st.st_size == size_ && st.st_mtim.tv_sec == mtime_s_ && st.st_mtim.tv_nsec == mtime_ns_)
    return;
  ino_ = st.st_ino;
  size_ = st.st_size;
  mtime_s_ = st.st_mtim.tv_sec;
  mtime_ns_ = st.st_mtim.tv_nsec;
  // The counters start afresh with the new rules: one with "times": 2 that was used once has two
  // uses again. If the new content cannot be used, the table stays empty until the file changes.
  rules_.clear();
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  JsonPtr doc = json_parse(ss.str());
  json_object* list =
      doc ? (json_object_is_type(doc.get(), json_type_array) ? doc.get() : json_get(doc.get(), "faults")) : nullptr;
  if (list == nullptr || !json_object_is_type(list, json_type_array)) {
    std::fprintf(stderr, "cloudsim: %s holds no fault list; no faults in force\n", path_.c_str());
    return;
  }
  for (size_t i = 0; i < json_object_array_length(list); ++i) {
    json_object* r = json_object_array_get_idx(list, i);
    if (json_object_is_type(r, json_type_object)) rules_.push_back(parse_rule(r));
  }
}

std::optional<Fault> FaultTable::take(const std::string& route) { return take_rule(route, true); }

std::optional<Fault> FaultTable::take_exact(const std::string& route) { return take_rule(route, false); }

std::optional<Fault> FaultTable::take_rule(const std::string& route, bool any_route) {
  std::lock_guard<std::mutex> lock(mutex_);
  reload_if_changed();
  for (Fault& f : rules_) {
    if (f.times == 0 || (f.route != route && !(any_route && f.route == "*"))) continue;
    if (f.times > 0) --f.times;
    return f;
  }
  return std::nullopt;
}
