// SPDX-License-Identifier: MIT
// The local version list: the file that keeps the installed versions across restarts
// (/var/config/cloud/cloud_plugin_version.json), the running versions learnt from the programs,
// and the published forms (environment, cloud agent, versions file).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "vantord/core/result.h"

// 1 once dumpLocalVersion learnt that nimbard, and keldrin, send keep-alive texts: only then do
// the Parameter Service thread's periodic duties restart one whose keep-alives stopped.
extern std::atomic<uint8_t> g_agent_keep_supported;
extern std::atomic<uint8_t> g_safety_keep_supported;

// Loads the list file into app_list: 0, UPGRADE_BAD_JSON (missing or not JSON),
// UPGRADE_LIST_NOT_ARRAY or UPGRADE_LIST_EMPTY.
int loadLocalVersion();
// Learns the agents' versions and keep-alive support from their --version output, completes
// the list with the daemon's own record (and the agent's) and publishes it without the agent.
void dumpLocalVersion();
// The installed-version list: JSON array of {"app_name", "version"} of the named records.
std::string installed_versions_json();
// Sets "cloud_version", sends to the agent when asked, writes /var/log/versions/cloud.
void publishVersionList(bool send_to_agent);
// Replaces the list file crash-safely and publishes the list to the agent as well.
// 0, or -1 when the file could not be replaced (the list is published anyway).
int dumpVersionToFile();

// The version text that `/var/run/nimbard --version` prints after "version " (at most 15
// characters, without a final newline); "" when the agent cannot be run.
std::string getNimbardVersion();
// Whether `/var/run/keldrin --version` prints a line holding "enable".
bool keldrinSupportsKeep();
