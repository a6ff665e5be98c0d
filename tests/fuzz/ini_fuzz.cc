// SPDX-License-Identifier: MIT
// libFuzzer target: INI reading and writing through the Config Store.
// Input: [section index][key index][value length: 2 bytes][value][file content].
// Checks, besides memory safety: lines are at most 512 bytes; a refused or failed write leaves the
// file as it was; a stored value reads back; a rewrite changes no other setting.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "vantord/core/config/config.h"
#include "vantord/core/zd_log/zd_log.h"

namespace {

const char* const kSections[] = {"Config", "Update", "", "S", "a b"};
const char* const kKeys[] = {"k", "plain", "active_token", "checkcycle"};
constexpr size_t kNumSections = sizeof kSections / sizeof kSections[0];
constexpr size_t kNumKeys = sizeof kKeys / sizeof kKeys[0];

std::string g_dir;
std::string g_file;

void remove_dir() {
  unlink(g_file.c_str());
  rmdir(g_dir.c_str());
}

// A private directory on a memory file system when there is one: every write syncs.
void setup() {
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string tmpl = std::string(base) + "/vt-ini-fuzz.XXXXXX";
    if (mkdtemp(tmpl.data())) {
      g_dir = tmpl;
      g_file = g_dir + "/f.ini";
      atexit(remove_dir);
      zd_log_set_output(LOG_NONE);
      return;
    }
  }
  abort();
}

std::string read_all(const std::string& path) {
  std::string s;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

void write_all(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
  close(fd);
}

struct Result {
  int rc;
  std::string value;
  bool operator==(const Result&) const = default;
};

Result lookup(const char* section, const char* key, size_t capacity = kConfigLineMax + 1) {
  char buf[kConfigLineMax + 2];
  memset(buf, 'U', sizeof buf);
  int rc = config_get(g_file.c_str(), section, key, buf, capacity);
  if (rc != 0) {
    for (char c : buf)
      if (c != 'U') abort();  // buffer touched on failure
    return {rc, ""};
  }
  if (strlen(buf) >= capacity) abort();
  return {rc, buf};
}

// Reads every line; true when one of them continues (ends in "+" before trailing spaces).
bool check_read_lines(std::string_view data) {
  FILE* f = fmemopen(const_cast<char*>(data.data()), data.size(), "r");
  if (!f) abort();
  char line[kConfigLineMax + 1];
  bool continued = false;
  int n;
  while ((n = config_read_line(f, line, kConfigLineMax)) >= 0) {
    if (n > kConfigLineMax || line[n] != '\0' || memchr(line, '\r', static_cast<size_t>(n))) abort();
    while (n > 0 && line[n - 1] == ' ') --n;
    if (n > 0 && line[n - 1] == '+') continued = true;
  }
  if (n != -1) abort();
  fclose(f);
  return continued;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_dir.empty()) setup();
  if (size < 4) return 0;
  const char* section = kSections[data[0] % kNumSections];
  const char* key = kKeys[data[1] % kNumKeys];
  size_t vlen = (static_cast<size_t>(data[2]) << 8 | data[3]) % 600;
  data += 4;
  size -= 4;
  if (vlen > size) vlen = size;
  std::string_view value(reinterpret_cast<const char*>(data), vlen);
  std::string_view file(reinterpret_cast<const char*>(data + vlen), size - vlen);

  const bool continued = check_read_lines(file);
  write_all(g_file, file);

  Result before[kNumSections][kNumKeys];
  for (size_t s = 0; s < kNumSections; ++s)
    for (size_t k = 0; k < kNumKeys; ++k) before[s][k] = lookup(kSections[s], kKeys[k]);
  const Result mine = lookup(section, key);
  if (mine.rc == 0 && lookup(section, key, 3).value != mine.value.substr(0, 2)) abort();

  int rc = config_set(g_file.c_str(), section, key, value);
  const std::string after = read_all(g_file);
  const bool refused = rc == CONFIG_BAD_VALUE || (rc == CONFIG_TOO_LONG && mine.rc != CONFIG_TOO_LONG);
  if (refused || mine.rc == CONFIG_READ_ERROR || mine.rc == CONFIG_SYNTAX_ERROR || mine.rc == CONFIG_TOO_LONG) {
    if (after != file) abort();  // nothing written
    if (!refused && rc != mine.rc) abort();
    return 0;
  }
  if (rc != 0) abort();

  // Read back, unless the value itself changes how its line reads.
  const bool plain =
      value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '+');
  if (plain && !(lookup(section, key) == Result{0, std::string(value)})) abort();

  // A rewrite of an existing section changes no other setting. Not checked where lines continue:
  // a continuation may swallow a line that the search for a section reads as a header, so one
  // line can belong to two sections.
  if (plain && !continued && (mine.rc == 0 || mine.rc == CONFIG_NO_KEY)) {
    for (size_t s = 0; s < kNumSections; ++s)
      for (size_t k = 0; k < kNumKeys; ++k) {
        if (kSections[s] == std::string_view(section) && kKeys[k] == std::string_view(key)) continue;
        if (!(lookup(kSections[s], kKeys[k]) == before[s][k])) abort();
      }
  }
  return 0;
}
