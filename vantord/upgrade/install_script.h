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

// Start-up: writes the script and runs it once with "untar_web" (and "TAVR" on that platform),
// its error output discarded.
void install_script_startup();
