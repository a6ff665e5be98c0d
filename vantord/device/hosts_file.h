// SPDX-License-Identifier: MIT
// The daemon's lines of /etc/hosts: pinned servers ("ADDR DOMAIN DOMAIN") and download hosts
// ("ADDR HOST"). Every edit reads, changes and replaces the whole file crash-safely under this
// module's lock; other lines are left as they are. Addresses must be dotted IPv4 text and names
// letters, digits, "-" and "."; other values are refused and change nothing.
#pragma once

// Appends the pinned-server line for `addr` and `domain` (a final newline is added to a file
// that lacks one first). 0, or -1 when a value is refused or the file cannot be replaced.
int add_domain_to_hosts(const char* addr, const char* domain);

// Removes the pinned-server lines of `addr` (only those of `domain` when it is given): lines of
// exactly three fields, the address and one domain twice. Other lines of the address, such as
// "127.0.0.1 localhost" or a user's own name for it, stay. 0, or -1 as above.
int delete_domain_in_hosts(const char* addr, const char* domain = nullptr);

// Makes the file resolve `host` to `addr`: among the first 10 lines holding a space, the first
// whose names part is exactly `host` decides. Found with another address: every line whose names
// part is `host` becomes the download-host line. Found with this address: no change. Not found:
// the download-host line is inserted after the first line.
void checkHostsFile(const char* host, const char* addr);

// Applies the settings user_apiserver and user_sipserver ("domain|address"): for each with both
// parts, every pinned-server line of its domain (whatever its address, so that lines left by an
// earlier address go too) is deleted and its pinned-server line appended, in one replacement.
void setup_pinned_hosts();
