// SPDX-License-Identifier: MIT
#include "sim_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

bool SimState::load(const std::string& dir) {
  path_ = dir + "/state.json";
  std::ifstream in(path_);
  if (!in) {
    root_ = json_new_object();
  } else {
    std::stringstream ss;
    ss << in.rdbuf();
    root_ = json_parse(ss.str());
    // A file that exists but holds no JSON object fails the load instead of being taken as an
    // empty state.
    if (!root_ || !json_object_is_type(root_.get(), json_type_object)) return false;
  }
  for (const char* s : {"devices", "macs", "accounts", "account_tokens", "activation_tokens", "pbx", "offers"})
    section(s);
  json_object* pbx = section("pbx");
  for (const char* s : {"qr", "vcodes", "tokens"}) json_child(pbx, s);
  return true;
}

bool SimState::save() {
  std::string text =
      json_object_to_json_string_ext(root_.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  text += "\n";
  std::string tmp = path_ + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  // The rename comes only after fsync and close succeeded, so state.json is either swapped for the
  // complete text or left as it was.
  if (!ok || rename(tmp.c_str(), path_.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}
