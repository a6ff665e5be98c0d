// SPDX-License-Identifier: MIT
#include "vantord/device/versions_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "vantord/core/file_replace.h"
#include "vantord/core/owners.h"
#include "vantord/core/paths.h"

namespace {

std::string_view trim_all(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

}  // namespace

int write_versions(const char* text) {
  const std::string& dir = paths().versions_dir;
  mkdir(dir.c_str(), 0755);
  // A null text is stored as an empty one, and success then returns 0.
  const std::string_view content = text ? text : "";
  if (replace_file((dir + "/cloud").c_str(), content, 0644) != 0) return -1;
  return static_cast<int>(content.size());
}

int collect_versions(char* buf, size_t size) {
  if (size == 0) return -1;
  // From here on, a return of -1 leaves an empty text in the buffer; a size of 0 leaves it
  // untouched.
  buf[0] = '\0';
  const std::string& dir = paths().versions_dir;
  const DirPtr d(opendir(dir.c_str()));
  // The 64-bit directory and status calls: the 32-bit ones fail on file systems whose offsets or
  // inode numbers do not fit 32 bits.
  if (!d) {
    printf("open /var/log/versions fail");
    return -1;
  }
  size_t len = 0;
  bool full = false;
  while (dirent64* e = readdir64(d.get())) {
    if (full) break;
    const std::string file = dir + "/" + e->d_name;
    struct stat64 st;
    if (e->d_name[0] == '.' || stat64(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const FilePtr f(fopen(file.c_str(), "re"));
    if (!f) {
      printf("open file %s fail\n", file.c_str());
      continue;
    }
    char line[256];
    while (!full && fgets(line, sizeof line, f.get())) {
      std::string_view v = trim_all(line);
      if (v.empty()) continue;
      // Besides the line there must be room for its "," and the NUL. With size 10, "1.2.3" fits (0
      // + 5 + 1 < 10) and takes len to 6; "4.5" then gives 6 + 3 + 1 = 10 and ends the text.
      if (len + v.size() + 1 >= size) {
        full = true;
        break;
      }
      std::memcpy(buf + len, v.data(), v.size());
      len += v.size();
      buf[len++] = ',';
      buf[len] = '\0';
    }
  }
  if (len == 0) return -1;
  buf[--len] = '\0';  // no "," after the last line
  return 0;
}
