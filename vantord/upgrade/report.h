// SPDX-License-Identifier: MIT
// The upgrade report to the cloud ("report_upgrade" over upgrade_connection).
#pragma once
#include <string>

// The report body: each value percent-encoded, so a text with "&" or "=" cannot add fields.
std::string upgrade_report_text(const std::string& name, const std::string& version, const std::string& to_version,
                                const std::string& result);

// Makes the report of `name` (local version `version`, offered `to_version`) with `result`
// the pending report and sends it. Nothing happens for an empty result.
void reportUpgradeResult(const std::string& name, const std::string& version, const std::string& to_version,
                         const std::string& result);

// Runs the cloud event `event` over upgrade_connection, under its lock. The event's result.
int upgrade_connection_event(const char* event);
