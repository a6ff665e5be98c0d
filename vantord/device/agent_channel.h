// SPDX-License-Identifier: MIT
// The daemon's side of the cloud agent's control socket (/var/run/nimbard_ctl): the status query
// and the installed-version list.
#pragma once
#include <cstddef>

constexpr size_t kAgentStatusSize = 11;   // room for "ok", "connecting" or "fail"
constexpr size_t kAgentTextMax = 1004;    // longest text sendToNimbard sends
constexpr int kAgentStatusWaitMs = 5000;  // how long the status query waits for the answer

// Asks the agent for its cloud connection: fills `result` (kAgentStatusSize bytes) with "ok"
// (status 0), "connecting" (2) or "fail" (anything else, no answer within 5 s, or run mode
// exactly "off" or "disable", where the agent is not asked). Only an answer of at least 8 bytes
// from the agent's own socket counts. Returns `result`.
char* getNimbardStats(char* result);

// Sends `text` (at most kAgentTextMax characters) to the agent as a type 0x3000 message from the
// control socket. 0, or -1 when the text is too long or the send fails (logged).
int sendToNimbard(const char* text);
