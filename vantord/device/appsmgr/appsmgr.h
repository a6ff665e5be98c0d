// SPDX-License-Identifier: MIT
// appsmgr: starts, stops and restarts the companion programs that the daemon supervises (the
// cloud agent, the safety component, installed plug-ins), which live in /var/run under their
// own names.
#pragma once

// Carries out `action` for the app text `app`: the program name, optionally followed by its
// arguments, separated by spaces ("nimbard --ums"). Actions, compared by prefix:
//   "restart"  kill the program, then start /var/run/NAME with the arguments, in the background;
//   "stop"     kill the program.
// Kills reach only processes running /var/run/NAME itself (see process_table.h). A call takes at
// least one second ("stop") or two ("restart"). Returns 0 (also for an action that is neither),
// or -1 when `app` or `action` is absent or empty or the name holds a character other than a
// letter, a digit, "_", "-" or ".".
int app_action(const char* app, const char* action);
