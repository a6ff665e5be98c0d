// SPDX-License-Identifier: MIT
#include "vantord/device/hosts_file.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vantord/core/config/config.h"
#include "vantord/core/file_replace.h"
#include "vantord/core/mutex.h"
#include "vantord/core/paths.h"
#include "vantord/core/zd_log/fixed_places.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/pair_reader.h"

namespace {

// Guards the file, not memory: every read-change-replace of it runs under this lock.
Mutex g_hosts_mutex;

constexpr size_t kNameMax = 255;
constexpr size_t kLookupLines = 10;

bool valid_addr(const char* addr) {
  // inet_pton takes just the full dotted form, so a short one such as "10.1" is refused.
  in_addr a;
  return addr && inet_pton(AF_INET, addr, &a) == 1;
}

bool valid_name(const char* name) {
  if (!name || !*name || std::strlen(name) > kNameMax) return false;
  for (const char* p = name; *p; ++p) {
    char c = *p;
    // Refusing blanks and line breaks also keeps a name from adding fields or lines to the file.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  }
  return true;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  // A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
  // "a", "" and "b".
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.emplace_back(text, at, nl - at);
    at = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    // Carriage return counts as a separator, so a line ending in "\r\n" does not leave it on the
    // last field. The returned views point into the caller's line and must not outlive it.
    size_t b = line.find_first_not_of(" \t\r", at);
    if (b == std::string_view::npos) return out;
    size_t e = line.find_first_of(" \t\r", b);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(b, e - b));
    at = e;
  }
}

// A line as the daemon writes it for a pinned server: an address and one domain twice. `addr`
// and `domain`, when given, must match too.
bool is_pinned_line(std::string_view line, const char* addr, const char* domain) {
  const std::vector<std::string_view> f = fields(line);
  if (f.size() != 3 || f[1] != f[2] || !valid_addr(std::string(f[0]).c_str())) return false;
  return (!addr || f[0] == addr) && (!domain || f[1] == domain);
}

std::string pinned_line(const char* addr, const char* domain) {
  return std::string(addr) + " " + domain + " " + domain;
}

// The names part of a line as the pair reader sees it (after the first space, trimmed); false
// for a line without a space.
bool names_part(std::string_view line, std::string_view* names) {
  // Splitting at the first space and trimming as the pair reader does lets checkHostsFile edit the
  // same lines that its lookup matched. A line separated by tabs alone has no names part.
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  *names = pair_trim(line.substr(sp + 1));
  return true;
}

// Reads the file, lets `change` edit its lines and replaces the file when they changed, all under
// the module's lock. A missing file reads as empty; one that cannot be read is left alone.
int edit_hosts(const std::function<void(std::vector<std::string>&)>& change) REQUIRES(g_hosts_mutex) {
  const char* path = paths().hosts.c_str();
  std::string text;
  if (read_whole_file(path, &text) != 0 && errno != ENOENT) return -1;
  std::vector<std::string> lines = split_lines(text);
  const std::vector<std::string> before = lines;
  change(lines);
  if (lines == before && (text.empty() || text.back() == '\n')) return 0;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return replace_file(path, out, 0644);
}

}  // namespace

int add_domain_to_hosts(const char* addr, const char* domain) {
  if (!valid_addr(addr) || !valid_name(domain)) return -1;
  const std::string line = pinned_line(addr, domain);
  int rc;
  {
    MutexLock lock(g_hosts_mutex);
    rc = edit_hosts([&](std::vector<std::string>& lines) { lines.push_back(line); });
  }
  zd_log(ZD_API, 5, ZD_AT(kHostsAdd), "Add domain cmd=%s", line.c_str());
  return rc;
}

int delete_domain_in_hosts(const char* addr, const char* domain) {
  if (!valid_addr(addr) || (domain && !valid_name(domain))) return -1;
  int rc;
  {
    MutexLock lock(g_hosts_mutex);
    rc = edit_hosts([&](std::vector<std::string>& lines) {
      std::erase_if(lines, [&](const std::string& l) { return is_pinned_line(l, addr, domain); });
    });
  }
  zd_log(ZD_API, 5, ZD_AT(kHostsDelete), "delete domain cmd=%s", addr);
  return rc;
}

void checkHostsFile(const char* host, const char* addr) {
  if (!valid_name(host) || !valid_addr(addr)) return;
  const std::string line = std::string(addr) + " " + host;
  MutexLock lock(g_hosts_mutex);
  std::vector<PairEntry> seen;
  read_all_pairs(paths().hosts.c_str(), ' ', kLookupLines, &seen);
  const PairEntry* found = nullptr;
  for (const auto& e : seen) {
    if (e.value == host) {
      found = &e;
      break;
    }
  }
  if (found && found->key == addr) return;
  if (found) {
    edit_hosts([&](std::vector<std::string>& lines) {
      for (auto& l : lines) {
        std::string_view names;
        if (names_part(l, &names) && names == host) l = line;
      }
    });
    zd_log(ZD_FUNCTION, 1, ZD_AT(kHostsReplace), "replace to hosts:%s %s\n", addr, host);
  } else {
    edit_hosts(
        [&](std::vector<std::string>& lines) { lines.insert(lines.empty() ? lines.end() : lines.begin() + 1, line); });
    zd_log(ZD_FUNCTION, 1, ZD_AT(kHostsAppend), "add new to hosts:%s %s\n", addr, host);
  }
}

void setup_pinned_hosts() {
  const std::string& ini = paths().settings_ini;
  for (const char* key : {"user_apiserver", "user_sipserver"}) {
    char value[kConfigLineMax + 1] = "";
    if (config_get(ini.c_str(), "Config", key, value, sizeof value) != 0 || value[0] == '\0') continue;
    char* bar = std::strchr(value, '|');
    if (!bar) continue;
    *bar = '\0';
    const char* domain = value;
    const char* addr = bar + 1;
    if (!*domain || !*addr) continue;
    if (!valid_addr(addr) || !valid_name(domain)) continue;
    const std::string line = pinned_line(addr, domain);
    {
      MutexLock lock(g_hosts_mutex);
      edit_hosts([&](std::vector<std::string>& lines) {
        std::erase_if(lines, [&](const std::string& l) { return is_pinned_line(l, nullptr, domain); });
        lines.push_back(line);
      });
    }
    zd_log(ZD_API, 5, ZD_AT(kHostsDelete), "delete domain cmd=%s", addr);
    zd_log(ZD_API, 5, ZD_AT(kHostsAdd), "Add domain cmd=%s", line.c_str());
  }
}
