// SPDX-License-Identifier: MIT
#include "vantord/core/config/config.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "vantord/core/file_replace.h"
#include "vantord/core/mutex.h"
#include "vantord/core/owners.h"
#include "vantord/core/zd_log/fixed_places.h"
#include "vantord/core/zd_log/zd_log.h"

namespace {

// One lock for the module: a lookup and the write built on it form one unit. It guards files,
// not memory: the functions that read or replace a store file require it.
Mutex g_config_mutex;

// How a piece of a line ended.
enum LineEnd : int {
  LINE_NEWLINE,  // at a newline or NUL byte, which was consumed
  LINE_KEPT,     // at a form feed or Ctrl-Z, kept as the piece's last character
  LINE_FULL,     // the piece reached the limit; the line goes on in the next piece
  LINE_EOF,      // at the end of the file
};

// Reads one piece of a line into buf (room for max + 1 bytes), dropping carriage returns.
// Returns its length, -1 at the end of the file with nothing read, -2 on a read error.
int read_piece(FILE* f, char* buf, int max, LineEnd* end) {
  int n = 0;
  bool consumed = false;
  for (;;) {
    if (n == max) {
      // A line end right at the limit belongs to this piece: a line of exactly `max` is one line.
      int c;
      do c = getc(f);
      while (c == '\r');
      if (c == '\n' || c == '\0') {
        *end = LINE_NEWLINE;
      } else if (c == EOF) {
        if (ferror(f)) return -2;
        *end = LINE_EOF;
      } else {
        ungetc(c, f);
        *end = LINE_FULL;
      }
      break;
    }
    int c = getc(f);
    if (c == EOF) {
      if (ferror(f)) return -2;
      if (!consumed) return -1;
      *end = LINE_EOF;
      break;
    }
    consumed = true;
    if (c == '\n' || c == '\0') {
      *end = LINE_NEWLINE;
      break;
    }
    if (c == '\r') continue;
    buf[n++] = static_cast<char>(c);
    if (c == '\f' || c == 0x1a) {
      *end = LINE_KEPT;
      break;
    }
  }
  buf[n] = '\0';
  return n;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits an entry at its first "=". False for a line without "=" or one that starts with it.
bool split_entry(std::string_view line, std::string_view* key, std::string_view* value) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  size_t eq = line.find('=', i);
  if (eq == std::string_view::npos || eq == i) return false;
  *key = trim_spaces(line.substr(i, eq - i));
  size_t v = eq + 1;
  while (v < line.size() && is_blank(line[v])) ++v;
  *value = line.substr(v);
  return true;
}

// The lookup on an open file; the caller holds the lock.
int scan(FILE* f, std::string_view section, std::string_view key, char* value, size_t capacity, ConfigPosition* pos)
    REQUIRES(g_config_mutex) {
  char line[kConfigLineMax + 1];
  LineEnd end;
  int line_no = 0;

  // Section phase: find the first header with the wanted name.
  for (;;) {
    int n = read_piece(f, line, kConfigLineMax, &end);
    if (n == -1) return CONFIG_NO_SECTION;
    if (n == -2) return CONFIG_READ_ERROR;
    ++line_no;
    std::string_view t = trim_spaces({line, static_cast<size_t>(n)});
    if (t.empty() || t[0] != '[') continue;  // blank, comment or an entry outside the section
    if (t.size() >= 3 && t.back() != ']') return CONFIG_SYNTAX_ERROR;
    std::string_view name = t.substr(1);  // "[" alone has the empty name
    if (!name.empty() && name.back() == ']') name.remove_suffix(1);
    if (name == section) {
      pos->section_line = line_no;
      break;
    }
  }

  // Entry phase: the first entry with the wanted key, up to the next header.
  char joined[kConfigLineMax + 1];
  char next[kConfigLineMax + 1];
  for (;;) {
    int n = read_piece(f, line, kConfigLineMax, &end);
    if (n == -1) return CONFIG_NO_KEY;
    if (n == -2) return CONFIG_READ_ERROR;
    pos->entry_line = ++line_no;
    pos->entry_lines = 1;
    std::string_view entry = trim_spaces({line, static_cast<size_t>(n)});
    if (entry.empty() || entry[0] == '#') continue;
    if (entry[0] == '[') return CONFIG_NO_KEY;
    if (entry.back() == '+') {
      // Continuation: drop the "+", append the next line without its leading spaces, and so on.
      size_t len = entry.size() - 1;
      memcpy(joined, entry.data(), len);
      for (;;) {
        int m = read_piece(f, next, kConfigLineMax, &end);
        if (m == -1) break;
        if (m == -2) return CONFIG_READ_ERROR;
        ++line_no;
        ++pos->entry_lines;
        std::string_view piece = trim_spaces({next, static_cast<size_t>(m)});
        if (piece.empty()) break;
        bool more = piece.back() == '+';
        if (more) piece.remove_suffix(1);
        if (len + piece.size() > static_cast<size_t>(kConfigLineMax)) return CONFIG_TOO_LONG;
        memcpy(joined + len, piece.data(), piece.size());
        len += piece.size();
        if (!more) break;
      }
      entry = {joined, len};
    }
    std::string_view k, v;
    if (!split_entry(entry, &k, &v)) return CONFIG_SYNTAX_ERROR;
    if (k != key) continue;
    if (capacity > 0) {
      size_t cut = v.size() < capacity - 1 ? v.size() : capacity - 1;
      memcpy(value, v.data(), cut);
      value[cut] = '\0';
    }
    return RESULT_OK;
  }
}

int lookup_locked(const char* path, const char* section, const char* key, char* value, size_t capacity,
                  ConfigPosition* pos) REQUIRES(g_config_mutex) {
  *pos = ConfigPosition{};
  FilePtr f(fopen(path, "re"));
  if (!f) {
    zd_log(ZD_FUNCTION, 1, ZD_AT(kConfigOpen), "open config file %s failed", path);
    return CONFIG_OPEN_FAILED;
  }
  return scan(f.get(), section, key, value, capacity, pos);
}

// The store's codes for a failed commit: a write or sync error, or a failed rename.
int commit(FileReplacement& rep) {
  int rc = rep.commit();
  return rc == 0 ? RESULT_OK : rc == -1 ? CONFIG_WRITE_ERROR : CONFIG_TEMP_FAILED;
}

void write_entry(FILE* out, const char* key, std::string_view value) {
  fputs(key, out);
  putc('=', out);
  fwrite(value.data(), 1, value.size(), out);
  putc('\n', out);
}

// Rewrites the file with the entry replaced (found) or inserted right after its section header.
// Every other line keeps its text; carriage returns are dropped.
int rewrite_entry(const std::string& target, bool found, const ConfigPosition& pos, const char* key,
                  std::string_view value) REQUIRES(g_config_mutex) {
  FilePtr in(fopen(target.c_str(), "re"));
  if (!in) return CONFIG_OPEN_FAILED;
  struct stat st;
  if (fstat(fileno(in.get()), &st) != 0) return CONFIG_READ_ERROR;
  FileReplacement rep;
  if (!rep.open(target, &st, 0600)) return CONFIG_TEMP_FAILED;
  FILE* out = rep.out();

  char line[kConfigLineMax + 1];
  LineEnd end = LINE_NEWLINE;
  LineEnd last = LINE_NEWLINE;
  // Pieces are counted exactly as the lookup counted them and written back with the newline the
  // file had, so a line longer than one piece is copied whole.
  auto copy_piece = [&](int n) {
    fwrite(line, 1, static_cast<size_t>(n), out);
    if (end == LINE_NEWLINE) putc('\n', out);
    last = end;
  };
  const int keep = found ? pos.entry_line - 1 : pos.section_line;
  for (int line_no = 0; line_no < keep; ++line_no) {
    int n = read_piece(in.get(), line, kConfigLineMax, &end);
    if (n == -2) return CONFIG_READ_ERROR;
    if (n == -1) break;
    copy_piece(n);
  }
  for (int i = 0; found && i < pos.entry_lines; ++i) {
    int n = read_piece(in.get(), line, kConfigLineMax, &end);
    if (n == -2) return CONFIG_READ_ERROR;
    if (n == -1) break;
  }
  // The new entry starts a line of its own even after a piece cut at the limit or a last line
  // without newline.
  if (last == LINE_FULL || last == LINE_EOF) putc('\n', out);
  write_entry(out, key, value);
  for (;;) {
    int n = read_piece(in.get(), line, kConfigLineMax, &end);
    if (n == -2) return CONFIG_READ_ERROR;
    if (n == -1) break;
    copy_piece(n);
  }
  return commit(rep);
}

// Adds the section with its entry at the end of the file, creating the file when it is missing.
int append_section(const std::string& target, const char* section, const char* key, std::string_view value)
    REQUIRES(g_config_mutex) {
  FilePtr in(fopen(target.c_str(), "re"));
  struct stat st;
  if (!in) {
    if (errno != ENOENT) return CONFIG_TEMP_FAILED;
  } else if (fstat(fileno(in.get()), &st) != 0) {
    return CONFIG_READ_ERROR;
  }
  FileReplacement rep;
  if (!rep.open(target, in ? &st : nullptr, 0600)) return CONFIG_TEMP_FAILED;
  FILE* out = rep.out();
  if (in) {
    char buf[4096];
    char last = '\n';
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) {
      fwrite(buf, 1, n, out);
      last = buf[n - 1];
    }
    if (ferror(in.get())) return CONFIG_READ_ERROR;
    if (last != '\n') putc('\n', out);  // the header must not join the last line
  }
  fprintf(out, "[%s]\n", section);
  write_entry(out, key, value);
  return commit(rep);
}

bool is_credential(std::string_view key) {
  for (std::string_view k : {"brisvane_token", "active_token", "ums_active_token", "device_key"})
    if (key == k) return true;
  return false;
}

void log_set(const char* key, std::string_view value) {
  if (is_credential(key))
    zd_log_plain(ZD_SYSTEM, 0, " set %s length %d", key, static_cast<int>(value.size()));
  else
    zd_log_plain(ZD_SYSTEM, 0, " set %s=%.*s", key, static_cast<int>(value.size()), value.data());
}

}  // namespace

int config_get(const char* path, const char* section, const char* key, char* value, size_t capacity,
               ConfigPosition* pos) {
  MutexLock lock(g_config_mutex);
  ConfigPosition local;
  return lookup_locked(path, section, key, value, capacity, pos ? pos : &local);
}

int config_check_entry(const char* key, std::string_view value) {
  // A value must stay inside its own line: no byte that ends a line, no final "+" (the reader
  // would take the next line as its continuation, and a rewrite would drop that line), and no
  // entry line longer than the reader's limit (its remainder would be read as further lines).
  if (value.find_first_of(std::string_view("\r\n\0\f\x1a", 5)) != std::string_view::npos) return CONFIG_BAD_VALUE;
  std::string_view trimmed = trim_spaces(value);
  if (!trimmed.empty() && trimmed.back() == '+') return CONFIG_BAD_VALUE;
  if (strlen(key) + 1 + value.size() > static_cast<size_t>(kConfigLineMax)) return CONFIG_TOO_LONG;
  return RESULT_OK;
}

int config_set(const char* path, const char* section, const char* key, std::string_view value) {
  if (int rc = config_check_entry(key, value); rc != RESULT_OK) {
    // The value itself may be a credential: only its length is logged.
    zd_log_error("config_set", __LINE__, "value of %s (%zu characters) refused for %s, rc=%d", key, value.size(), path,
                 rc);
    return rc;
  }
  MutexLock lock(g_config_mutex);
  char scratch[kConfigLineMax + 1];
  ConfigPosition pos;
  int rc = lookup_locked(path, section, key, scratch, sizeof scratch, &pos);
  if (rc != RESULT_OK && rc != CONFIG_NO_KEY && rc != CONFIG_OPEN_FAILED && rc != CONFIG_NO_SECTION) return rc;
  std::string target;
  if (!resolve_links(path, &target)) return CONFIG_TEMP_FAILED;
  if (rc == CONFIG_OPEN_FAILED || rc == CONFIG_NO_SECTION) return append_section(target, section, key, value);
  rc = rewrite_entry(target, rc == RESULT_OK, pos, key, value);
  if (rc != CONFIG_TEMP_FAILED) log_set(key, value);
  return rc;
}

int config_read_line(FILE* stream, char* buf, int max) {
  // Touches only the caller's stream: no module state, so no lock.
  if (!stream || !buf || max < 1) return -2;
  LineEnd end;
  return read_piece(stream, buf, max, &end);
}
