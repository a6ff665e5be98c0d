// Crash-safe replacement of a small file: the new content goes to a temporary file beside the
// target, which is flushed, synced and renamed over it, so that a kill or a power loss at any
// instant leaves the whole old or the whole new content.
#pragma once
#include <string>
#include <string_view>
#include <sys/types.h>

// Replaces the file at `path` with `content`. A symbolic link is written through (its target is
// replaced, the link stays); an existing file keeps its mode and, where permitted, its owner; a
// new file gets `new_mode`. 0, or -1 with the target unchanged.
int replace_file(const char* path, std::string_view content, mode_t new_mode);

// The whole content of a file into `out`. 0; -1 when it cannot be opened or read (errno set;
// ENOENT for a missing file).
int read_whole_file(const char* path, std::string* out);
