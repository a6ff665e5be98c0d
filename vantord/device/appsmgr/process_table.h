// SPDX-License-Identifier: MIT
// Finding the companion programs among the running processes. A program is known by its name
// and its directory together, so that a program of the same name elsewhere (another root, the
// host) is never touched, and the daemon itself never counts. A process runs ROOT/var/run/NAME
// when its executable is that file; when that file is a link, when the process runs the link's
// target and was started through the link (its first argument names ROOT/var/run/NAME); when
// that file is a script, when the process runs the script's interpreter with ROOT/var/run/NAME as
// the script (where the kernel puts it, after the interpreter and its one optional argument; for
// "#!/usr/bin/env ..." also the program env runs, with the script after that program's
// arguments); and when it runs what a copy started from that file ran once settled (below).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// ROOT/var/run/NAME.
std::string program_path(const std::string& name);

// The processes, other than this one, that run program_path(name) as above (also when the
// executable has been replaced or removed since the process started).
std::vector<pid_t> find_program(const std::string& name);

// Notes what the copy of `name` started as `pid` now runs (its executable and command line) when
// the forms above would not find it, as a script does that replaced itself by exec with another
// program: find_program finds every process that runs exactly that from then on, also after a
// restart of the daemon (the notes are kept in ROOT/var/run/vantord.copies, at most 8 a
// program). A process of that executable and command line started any other way cannot be told
// apart from such a copy.
void note_started_copy(const std::string& name, pid_t pid);

// Sends SIGKILL to every process find_program(name) returns; how many were signalled.
int kill_program(const std::string& name);
