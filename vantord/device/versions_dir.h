// SPDX-License-Identifier: MIT
// The versions directory /var/log/versions: one small file per firmware component, each with one
// version line; the daemon's own is /var/log/versions/cloud.
#pragma once
#include <cstddef>

// Replaces /var/log/versions/cloud with `text` (creating the directory when missing). The byte
// count written, or -1 when the file cannot be written.
int write_versions(const char* text);

// Joins the lines (trimmed of surrounding white space; empty ones passed over) of every file of
// the directory (hidden ones, such as a replacement in progress, passed over), in directory
// order, with "," into `buf` (`size` bytes; a line that does not fit whole ends the text).
// 0 when anything was collected, else -1.
int collect_versions(char* buf, size_t size);
