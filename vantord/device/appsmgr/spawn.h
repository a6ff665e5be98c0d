// SPDX-License-Identifier: MIT
// Starting a program in the background with an argument vector (never through a shell).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// Starts `exe` with `args` (argv[0] is `exe`) and returns without waiting for it: a short-lived
// intermediate child starts the program and exits at once, so the program never stays behind as
// a zombie of the daemon. The program inherits the environment and standard input, output and
// error; every other descriptor is closed and every signal is at its default and unblocked.
// 0 when the intermediate child ran, -1 when it could not be created; whether the program itself
// could be executed is not known to the caller. `pid` (may be nullptr) receives the program's
// process id, 0 when it is not known.
int spawn_detached(const std::string& exe, const std::vector<std::string>& args, pid_t* pid = nullptr);
