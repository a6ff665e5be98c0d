// Config Store: reads and writes single values of INI-style files. No cache: every read scans
// the file, every write rewrites it crash-safely (temporary file beside the target, fsync, rename).
#pragma once
#include <cstddef>
#include <cstdio>
#include <string_view>

// Where the last lookup stopped; handed from a lookup to the write that follows it.
struct ConfigPosition {
  int section_line = 0;  // 1-based line of the matched section header
  int entry_line = 0;    // 1-based first line of the last entry examined
  int entry_lines = 0;   // physical lines of that entry (1 + continuation lines)
};

enum ConfigResult : int {
  CONFIG_OK = 0,
  CONFIG_NO_SECTION = -1,
  CONFIG_NO_KEY = -2,
  CONFIG_OPEN_FAILED = -10,
  CONFIG_TEMP_FAILED = -11,
  CONFIG_READ_ERROR = -12,
  CONFIG_WRITE_ERROR = -13,
  CONFIG_SYNTAX_ERROR = -14,
  CONFIG_BAD_VALUE = -15,  // a value holding CR, LF or NUL (would add lines to the file)
  CONFIG_TOO_LONG = -22,
};

constexpr int kConfigLineMax = 512;

// Copies the value into `value` (cut to capacity - 1). On a non-zero result `value` is untouched.
int config_get(const char* path, const char* section, const char* key, char* value, size_t capacity,
               ConfigPosition* pos = nullptr);
// Stores `value` under section/key, creating the file, the section or the key as needed.
int config_set(const char* path, const char* section, const char* key, std::string_view value);
// Reads one line under the store's rules; its length, -1 at end of file, -2 on a read error.
int config_read_line(FILE* stream, char* buf, int max);
// Copies a text file over another (truncated first): 0, -10, -11, -12 or -13.
int config_copy_file(const char* src, const char* dst);
