// Finding the companion programs among the running processes. A program is known by its name
// and its directory together: a process counts only when its executable is ROOT/var/run/NAME, so
// that a program of the same name elsewhere (another root, the host) is never touched, and the
// daemon itself never counts.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// ROOT/var/run/NAME.
std::string program_path(const std::string& name);

// The processes, other than this one, whose executable is program_path(name) (also when that
// file has been replaced or removed since the process started).
std::vector<pid_t> find_program(const std::string& name);

// Sends SIGKILL to every process find_program(name) returns; how many were signalled.
int kill_program(const std::string& name);
