// SPDX-License-Identifier: MIT
// The Upgrade Manager's face to the web page: the plug-in status list and the user's start and
// stop of a plug-in upgrade.
#pragma once
#include <cstddef>

#include "vantord/core/result.h"

// The status list as JSON into `buf` (`capacity` bytes, NUL-terminated): release notes are cut
// to 512 bytes, then halved, until the text fits; below 1 byte every note becomes "null", and
// if even that does not fit the longest array of whole objects that does. Its length.
size_t dumpVersionStatus(char* buf, size_t capacity);
// 0 (started, or nothing to start), UPGRADE_ALREADY_REQUESTED or UPGRADE_NO_MEMORY.
int startPluginAppUpdate(const char* name);
// Returns the plug-in to status 0 from any state (ending its download or install). Always 0.
int stopPluginAppUpdate(const char* name);
