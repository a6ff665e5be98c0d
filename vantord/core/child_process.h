// SPDX-License-Identifier: MIT
// The daemon's child programs (companion programs, the agents' --version probes, the install
// script, wget): started with fork/exec and an argument vector, never through a command line,
// each with an explicit environment taken under the environment lock, so that a program start
// never sees an environment change half done.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// setenv (overwriting) under the environment lock; every change of the daemon's environment after
// start-up goes through it. The result of setenv.
int daemon_setenv(const char* name, const char* value);

// The value of `name` in the daemon's environment, read under the environment lock; false when
// it is not set.
bool daemon_getenv(const char* name, std::string* value);

struct ChildSpec {
  std::string exe;                 // argv[0] and the program executed
  std::vector<std::string> args;   // argv[1...]
  int stdout_fd = -1;              // -1: /dev/null
  bool stderr_to_stdout = false;   // else /dev/null
  bool own_group = false;          // the child leads a new process group (killed as a whole)
  bool inherit_stdio = false;      // keep the daemon's standard input, output and error instead
  bool detached = false;           // started through a short-lived middle child: never a zombie of
                                   // the daemon; start_child then returns once the middle ended
  long long file_size_limit = -1;  // >= 0: no file the program writes can grow past this many
                                   // bytes (the kernel ends the program at the write that would)
};

// Starts the child: its pid (for a detached one the program's, not a child of the daemon, or 0
// when the middle child could not tell it), or -1 when fork fails or, for a child that is
// not detached, when the program could not be executed (reaped already). Between fork and exec
// the child makes only async-signal-safe calls, has every signal at its default and unblocked and
// every descriptor above 2 closed; it ends with _exit(127) when the program cannot be executed.
pid_t start_child(const ChildSpec& spec);

// In a child between fork and exec (or a forked child that never executes anything): closes every
// descriptor from `first` up. Async-signal-safe.
void close_descriptors_from(int first);

// How a bounded wait for a child ended.
enum ChildEnd : int { CHILD_EXITED, CHILD_TIMED_OUT, CHILD_CANCELLED };

// Waits for `pid` at most `limit_ms`, polling every 50 ms, and ends it early when `cancel`
// (may be empty) returns true. On a time-out or a cancel the child, with its whole process group
// when it leads one (`group`), is killed and reaped. The wait status when it exited, else -1.
int wait_child_bounded(pid_t pid, long long limit_ms, bool group, const std::function<bool()>& cancel, ChildEnd* end);

// fork() with every signal blocked around it; in the child every signal is back at its default
// and unblocked before fork_clean returns 0 there, so no handler of the daemon runs in it.
pid_t fork_clean();

// Waits for `pid` (EINTR retried): its wait status, or -1.
int wait_child(pid_t pid);

// Runs `exe args` with its standard output read through a pipe: at most `max` bytes are kept,
// the whole run bounded by `timeout_ms` (then the child is killed). 0 with *out set, or -1 when
// the program could not be started.
int run_capture(const std::string& exe, const std::vector<std::string>& args, std::string* out, size_t max,
                int timeout_ms);
