// SPDX-License-Identifier: MIT
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>

#include "services.h"
#include "sim.h"

HttpReply json_reply(json_object* o) {
  HttpReply r;
  r.body = sim_json_text(o);
  if (json_object* c = json_get(o, "code")) {
    r.code = json_object_get_int(c);
    r.has_code = true;
  }
  return r;
}

HttpReply ok_reply(json_object* more) {
  JsonPtr o = json_new_object();
  json_set_int(o.get(), "code", 0);
  json_set_string(o.get(), "message", "ok");
  // Each value gets an extra reference for the new object, since `more` still holds its own and is
  // not released here.
  if (more != nullptr) {
    json_object_object_foreach(more, k, v) json_set(o.get(), k, json_object_get(v));
  }
  return json_reply(o.get());
}

bool timestamp_fresh(const std::string& ts) {
  // At most 12 digits reach stoll, which therefore cannot overflow; a sign or a space is refused.
  if (ts.empty() || ts.size() > 12 || ts.find_first_not_of("0123456789") != std::string::npos) return false;
  long long t = std::stoll(ts);
  long long now = static_cast<long long>(std::time(nullptr));
  long long d = t > now ? t - now : now - t;
  // With the default window of 600 and the clock at 10000, 9400 and 10600 pass and 9399 fails.
  return d <= g_sim.opt.time_window;
}

namespace {
std::string random_from(const char* alphabet, size_t alen, size_t n) {
  std::string out;
  unsigned char b[64];
  while (out.size() < n) {
    if (RAND_bytes(b, sizeof b) != 1) std::abort();
    // Bytes from the largest multiple of alen upwards are dropped to keep the characters equally
    // likely: for 62 characters that multiple is 248, so 248 to 255 are skipped.
    for (unsigned char c : b)
      if (out.size() < n && c < 256 / alen * alen) out.push_back(alphabet[c % alen]);
  }
  return out;
}
}  // namespace

std::string random_hex(size_t n) { return random_from("0123456789abcdef", 16, n); }

std::string random_alnum(size_t n) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return random_from(a, sizeof a - 1, n);
}

std::string make_device_id() {
  std::string h = random_hex(32);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

void save_state() {
  if (!g_sim.state.save()) std::fprintf(stderr, "cloudsim: cannot write the state file\n");
}
