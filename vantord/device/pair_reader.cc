// SPDX-License-Identifier: MIT
#include "vantord/device/pair_reader.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

#include "vantord/core/owners.h"

namespace {

// Calls `take` with each pair of the file until it returns false. -1 when the file cannot be opened.
int for_each_pair(const char* path, char sep, const std::function<bool(std::string_view, std::string_view)>& take) {
  const FilePtr f(fopen(path, "re"));
  if (!f) return -1;
  // Room for 1023 bytes, a newline and a NUL. A full buffer without a newline thus means a longer
  // line, whose rest must be consumed or it would be read as a new line.
  char line[kPairLineMax + 2];
  bool more = true;
  while (more && fgets(line, sizeof line, f.get())) {
    size_t n = std::strlen(line);
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
      // Over-long line: its first kPairLineMax bytes count, the rest is passed over.
      for (int c = fgetc(f.get()); c != '\n' && c != EOF;) c = fgetc(f.get());
    }
    if (n > kPairLineMax) n = kPairLineMax;
    std::string_view text(line, n);
    size_t at = text.find(sep);
    if (at == std::string_view::npos) continue;
    // Both parts are views into `line`, which the next fgets overwrites, so the callback has to
    // copy what it keeps. "A=b=c" arrives as "A" and "b=c".
    more = take(pair_trim(text.substr(0, at)), pair_trim(text.substr(at + 1)));
  }
  return 0;
}

}  // namespace

std::string_view pair_trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (s.size() > 1 && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // " \tx \r\n" comes back as "x", and a text of blanks alone as empty.
  return s;
}

int read_pairs(const char* path, char sep, std::vector<PairEntry>* table) {
  auto all_filled = [table] {
    for (const auto& e : *table)
      if (!e.has_value) return false;
    return true;
  };
  return for_each_pair(path, sep, [&](std::string_view key, std::string_view value) {
    for (auto& e : *table) {
      // The first line for a key wins, and has_value, not the text, marks an entry as filled, so
      // an empty value counts.
      if (!e.has_value && e.key == key) {
        e.value = value;
        e.has_value = true;
        break;
      }
    }
    return !all_filled();
  });
}

int read_all_pairs(const char* path, char sep, size_t max, std::vector<PairEntry>* table) {
  return for_each_pair(path, sep, [&](std::string_view key, std::string_view value) {
    table->push_back(PairEntry{std::string(key), std::string(value), true});
    // Entries already in the table before the call count towards `max`.
    return table->size() < max;
  });
}
