// SPDX-License-Identifier: MIT
// `vantorctl status`: the device's state in one view, from the queries the web pages use.
#pragma once
#include <string>

#include "param_client.h"

// Prints the overview (readable, or one JSON object with `json`). 0 when the daemon answered,
// 3 when it did not.
int status_command(const std::string& root, const ParamCallOptions& opt, bool json);

// The module's version as the kernel shows it, or empty when it is not loaded.
std::string module_version();
