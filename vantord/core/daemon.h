// SPDX-License-Identifier: MIT
// The process frame of vantord: the one-instance guard, signal handling and the
// way the process ends or restarts itself.
#pragma once

#include <cstddef>

// The daemon's version: the project version of the top CMakeLists.txt.
constexpr const char* kVantordVersion = VT_VERSION;

// Takes the pid-file lock (paths().pid_file when nullptr): 0, -1 cannot open, -2 held by
// another process, -3 the lock call failed otherwise. The descriptor stays open for life.
int pid_file_lock(const char* path = nullptr);

// The stack of every thread the daemon starts. The deepest use measured on the appliance (armhf)
// after activation, two plug-in upgrades with downloads over HTTP and both install scripts was
// 24 KiB (TLS handshakes included); 256 KiB leaves room for a 64-bit build and for the C
// library's resolver, which sizes its stack buffers by the stack it finds. The default, the
// stack limit of the shell (8 MiB), reserves 32 times more address space per thread on a 32-bit
// appliance for nothing.
constexpr size_t kThreadStackSize = 256 * 1024;

// Makes kThreadStackSize the stack size of the threads started after the call (the process's
// default thread attributes); the main thread's stack stays as it is.
void use_thread_stack_size();

// Installs the handler for SIGINT, SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGTERM and SIGPIPE.
// The handler only records a stop signal (SIGINT, SIGABRT, SIGTERM, SIGPIPE); a thread started
// here logs it and ends the process, at once and also while start-up is still running. Faults
// (SIGILL, SIGBUS, SIGSEGV) end the process at once by the signal itself.
void install_signal_handlers();

// Appends `dirs` to the environment variable `name` (":"-separated); the result of setenv, or
// -1 when the result would be empty.
int add_env(const char* name, const char* dirs);

// Starts a new daemon from paths().self_exe after `delay_s` seconds (fork/exec, no shell) and
// returns at once; the caller then exits and so releases the pid file.
void schedule_self_restart(unsigned delay_s);

// The main thread's wait: returns only through process exit (status 0).
[[noreturn]] void main_wait();

// Ends the process with `status` without running static destructors under running threads.
[[noreturn]] void daemon_exit(int status);
