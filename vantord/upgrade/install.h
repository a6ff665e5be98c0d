// SPDX-License-Identifier: MIT
// The install thread: the package signature test, the install script in a process group of its
// own, the installer's result files, and the list update after a good install.
#pragma once
#include <cstddef>
#include <string>

struct AppInfo;

constexpr size_t kUpgradeMessageSize = 128;

// Whether `signature` is the package signature of the file at `path` for `version`
// (file_signature under the package key, compared in constant time). A version text the
// signature recipe refuses (longer than 95 characters) or an unreadable file never matches.
bool package_signature_ok(const std::string& path, const std::string& version, const std::string& signature);

// The first line of /tmp/up_cloud/up_msg (without its newline) into `buf` (kUpgradeMessageSize
// bytes); empty when the file is missing.
void readUpgradeMessage(char* buf);

// Thread entry: `arg` is a local record in DOWNLOADED. Clears install_busy when it ends.
void* upgrade_process(void* arg);

// An install that a power cut or a kill interrupted after its installer ran but before its result
// was reported: the install thread records each install durably before its script runs
// (plug-in, installed and target version) and removes the record once the result is reported.
// At start, with the running versions known, a record whose plug-in runs the target version is
// reported "ok" now; one that does not is dropped (the upgrade thread installs it again and
// reports that). Returns whether a report was sent.
bool report_interrupted_install();
