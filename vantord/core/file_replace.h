// SPDX-License-Identifier: MIT
// Crash-safe replacement of a small file: the new content goes to a temporary file beside the
// target, which is flushed, synced and renamed over it, and the directory is synced, so that a
// kill or a power loss at any instant leaves the whole old or the whole new content.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "vantord/core/owners.h"

// `path` with every symbolic link in it followed (at most 40), so that a write replaces the link's
// file and the link stays a link. A link is followed only when the directory that holds it is
// writable by root and the daemon's user alone (owned by one of them, neither group- nor
// world-writable, not sticky) and the link itself belongs to one of them: a link planted where
// others may write (/tmp) is never followed, wherever it points. False on a loop, an unreadable
// link or a link that is not followed (errno ELOOP for the last).
bool resolve_links(const char* path, std::string* out);

// A temporary file beside a (resolved) target, created exclusively in the target's directory as
// opened once, so that neither a planted link nor a directory swapped meanwhile can redirect it;
// removed again unless committed.
class FileReplacement {
 public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();  // an uncommitted temporary file is removed

  // Creates the temporary file with the owner (where permitted) and mode of `like`, or with
  // `new_mode` when the target does not exist yet (`like` nullptr) or, in a directory others may
  // write, belongs to another user. False when it cannot.
  bool open(const std::string& target, const struct stat* like, mode_t new_mode);
  FILE* out() const { return out_.get(); }
  // Flushes and syncs the file and renames it over the target: 0; -1 a write or sync failed;
  // -2 the rename failed. The target is unchanged on failure.
  int commit();

 private:
  UniqueFd dir_;
  std::string name_;  // the target's name in dir_
  std::string tmp_;   // the temporary file's name in dir_ ("" when none)
  FilePtr out_;
};

// Removes what interrupted replacements of `target` (links followed) left beside it: regular
// files named as FileReplacement names its temporary files (".NAME." and six letters or digits),
// nothing else. Returns how many were removed.
int remove_replacement_leftovers(const char* target);

// Replaces the file at `path` (links followed as resolve_links allows) with `content`; an existing
// file keeps its mode and owner (as FileReplacement::open says), a new one gets `new_mode`. 0, or
// -1 with the target unchanged.
int replace_file(const char* path, std::string_view content, mode_t new_mode);

// The whole content of a file into `out`, read through links only as resolve_links follows them.
// 0; -1 when it cannot be opened or read (errno set; ENOENT for a missing file).
int read_whole_file(const char* path, std::string* out);
