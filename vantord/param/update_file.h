// SPDX-License-Identifier: MIT
// The cloud's update file (/var/tmp/cloud_upgrade.ini): a few settings that the cloud agent
// downloads for the daemon. Each value that differs from the current settings is applied, acted
// on and recorded in the settings file; then the update file is deleted.
#pragma once
#include "vantord/core/settings/settings.h"

// Fills the zero-filled `scratch` from the update file at `path`: cloudserver, active_token,
// api_server, accounts_server and conn_timeout of section "Config", checkcycle of "Update"
// (numbers only when present, non-empty and decimal). The log line names `shown_path` when
// given (the file's own name when it is read through a descriptor).
void update_load(DaemonSettings* scratch, const char* path, const char* shown_path = nullptr);

// Applies the update file when it exists. It is trusted only as a regular file (not a link)
// owned by root, or by the daemon's own user, that group and others cannot write; any other
// file is logged, ignored and deleted.
void handle_update_config();
