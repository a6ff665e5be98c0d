// SPDX-License-Identifier: MIT
// The pair reader: "key<sep>value" lines of small text files (the version file, /etc/hosts).
// Lines are read up to 1023 bytes (the rest of a longer line is passed over) and split at the
// first separator; both parts lose trailing white space, and leading blanks while more than one
// character remains. Lines without the separator are passed over.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t kPairLineMax = 1023;

// The trimming of both parts of a pair.
std::string_view pair_trim(std::string_view s);

struct PairEntry {
  std::string key;
  std::string value;
  bool has_value = false;
};

// Fills, for each line, the first entry of `table` whose key equals the line's key and that has
// no value yet; stops once every entry has one. 0, or -1 when the file cannot be opened.
int read_pairs(const char* path, char sep, std::vector<PairEntry>* table);

// Appends every pair of the file in order, until `table` holds `max` entries. 0, or -1 when the
// file cannot be opened.
int read_all_pairs(const char* path, char sep, size_t max, std::vector<PairEntry>* table);
