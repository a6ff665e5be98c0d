// SPDX-License-Identifier: MIT
// The install script /var/run/cloud_install.sh: a fixed text whose one variable is the daemon's
// root. "untar_web [TAVR]" unpacks the cloud web pages; a package path installs that package in
// the work directory /tmp/up_cloud, which it makes afresh (mode 0700) and never leaves.
#pragma once
#include <string>

// The script text for the root `root` ("" for "/"); "" when the root holds a character other
// than letters, digits and "/._-" (it could not stand quoted in the script).
std::string install_script_text(const std::string& root);

// Writes the script at `path` (mode 0755, replacing the file crash-safely). 0, or -1 (logged).
int generateInstallShell(const char* path);

// How long one run of the script may take before it is killed with its process group. An
// install unpacks a package that had to fit in the RAM-backed /tmp beside 4 MiB to spare, so
// a few tens of MiB at most, and its installer copies that to flash: minutes at worst on a slow
// appliance, well inside the ten minutes that also bound the download. The start-up's
// untar_web unpacks the web pages, a few MiB (bunzip2 is the slow case): well inside two
// minutes, which is all the start-up waits for it.
constexpr int kInstallRunLimitSeconds = 600;
constexpr int kUntarWebLimitSeconds = 120;

// The bounds in milliseconds (the constants above unless a test set others).
long long install_run_limit_ms();
long long untar_web_limit_ms();
// For tests: other bounds in milliseconds; 0 restores a default.
void install_script_set_limits_for_test(long long install_ms, long long untar_ms);

// Start-up: writes the script and runs it once with "untar_web" (and "TAVR" on that platform),
// its error output discarded, for at most untar_web_limit_ms().
void install_script_startup();
