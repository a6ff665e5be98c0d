// The daemon's lines of /etc/hosts: pinned servers ("ADDR DOMAIN DOMAIN") and download hosts
// ("ADDR HOST"). Every edit reads, changes and replaces the whole file crash-safely under this
// module's lock; other lines are left as they are. Addresses must be dotted IPv4 text and names
// letters, digits, "-" and "."; other values are refused and change nothing.
#pragma once

// Appends the pinned-server line for `addr` and `domain` (a final newline is added to a file
// that lacks one first). 0, or -1 when a value is refused or the file cannot be replaced.
int add_domain_to_hosts(const char* addr, const char* domain);

// Removes every line whose first field is `addr`. 0, or -1 as above.
int delete_domain_in_hosts(const char* addr);

// Makes the file resolve `host` to `addr`: among the first 10 lines holding a space, the first
// whose names part is exactly `host` decides. Found with another address: every line whose names
// part is `host` becomes the download-host line. Found with this address: no change. Not found:
// the download-host line is inserted after the first line.
void checkHostsFile(const char* host, const char* addr);

// Applies the settings user_apiserver and user_sipserver ("domain|address"): for each with both
// parts, the lines of its address are deleted and its pinned-server line appended.
void setup_pinned_hosts();
