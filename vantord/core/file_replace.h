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

// `path` with the symbolic links at its end followed (at most 40), so that a write replaces the
// link's file and the link stays a link. False on a loop or an unreadable link.
bool resolve_links(const char* path, std::string* out);

// A temporary file beside a (resolved) target; removed again unless committed.
class FileReplacement {
 public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();  // an uncommitted temporary file is removed

  // Creates the temporary file with the owner (where permitted) and mode of `like`, or with
  // `new_mode` when the target does not exist yet (`like` nullptr). False when it cannot.
  bool open(const std::string& target, const struct stat* like, mode_t new_mode);
  FILE* out() const { return out_.get(); }
  // Flushes and syncs the file and renames it over the target: 0; -1 a write or sync failed;
  // -2 the rename failed. The target is unchanged on failure.
  int commit();

 private:
  std::string target_;
  std::string tmp_;
  FilePtr out_;
};

// Removes what interrupted replacements of `target` (links followed) left beside it: regular
// files named as FileReplacement names its temporary files (".NAME." and six letters or digits),
// nothing else. Returns how many were removed.
int remove_replacement_leftovers(const char* target);

// Replaces the file at `path` (links followed) with `content`; an existing file keeps its mode
// and owner, a new one gets `new_mode`. 0, or -1 with the target unchanged.
int replace_file(const char* path, std::string_view content, mode_t new_mode);

// The whole content of a file into `out`. 0; -1 when it cannot be opened or read (errno set;
// ENOENT for a missing file).
int read_whole_file(const char* path, std::string* out);
