// SPDX-License-Identifier: MIT
// Config Store: reads and writes single values of INI-style files. No cache: every read scans
// the file, every write rewrites it crash-safely (temporary file beside the target, fsync, rename),
// so that a kill or a full disk at any moment leaves the complete old or the complete new file.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "vantord/core/result.h"  // the CONFIG_ codes

// Where the last lookup stopped; handed from a lookup to the write that follows it.
struct ConfigPosition {
  int section_line = 0;  // 1-based line of the matched section header
  int entry_line = 0;    // 1-based first line of the last entry examined
  int entry_lines = 0;   // physical lines of that entry (1 + continuation lines)
};

// Longest piece of a line read at once, and longest joined (continued) entry.
constexpr int kConfigLineMax = 512;

// Copies the value into `value` (cut to capacity - 1). On a non-zero result `value` is untouched.
// `pos`, when given, receives where the lookup stopped.
int config_get(const char* path, const char* section, const char* key, char* value, size_t capacity,
               ConfigPosition* pos = nullptr);
// Stores `value` under section/key, creating the file (mode 0600), the section or the key as needed.
// A symbolic link is written through (its file is replaced, the link stays). The file keeps its mode.
// Refused, with nothing written: what config_check_entry refuses.
int config_set(const char* path, const char* section, const char* key, std::string_view value);
// Whether "key=value" can be stored as one entry that reads back as itself: CONFIG_BAD_VALUE for a
// value holding a byte that ends a line (CR, LF, NUL, FF, Ctrl-Z) or ending in "+" (before trailing
// spaces), which would join the next line to it; CONFIG_TOO_LONG for an entry line longer than
// kConfigLineMax; else 0. For callers that must refuse a value before they act on it.
int config_check_entry(const char* key, std::string_view value);
// Reads one line under the store's rules into `buf`, which holds max + 1 bytes: at most `max`
// characters, carriage returns dropped, terminated. Returns its length, -1 at end of file, -2 on a
// read error.
int config_read_line(FILE* stream, char* buf, int max);
