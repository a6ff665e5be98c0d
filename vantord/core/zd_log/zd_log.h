// SPDX-License-Identifier: MIT
// The daemon's logging: a debug log (everything), an error log and a message log under /var/log,
// each rotated at 512 KiB. Lines are filtered per component by a verbosity level; writers never wait.
#pragma once
#include <cstdint>

enum ZdComponent : int {
  ZD_SYSTEM = 0,    // prefix "SYSTEM:"
  ZD_FUNCTION = 1,  // no prefix
  ZD_CALL = 2,      // prefix "CALL:"
  ZD_API = 3,       // prefix "API:"
  ZD_SERVICE = 4,   // prefix "SERVICE:"; its level also switches the message log
};

enum LogOutput : int { LOG_NONE = 0, LOG_FILE = 1, LOG_SCREEN = 2, LOG_INTERNAL = 3 };

// Fills the three file records from paths(), sets every level to 3 and the output to SCREEN.
void zd_log_init();
// Returns 1 when the new mode is FILE, else 0. Entering FILE opens the files (with the start-up moves).
int zd_log_set_output(int mode);
// Returns 0, or -1 for a component above 4.
int zd_log_set_level(int component, int level);
int zd_log_get_level(int component);

// Sets the levels from the `loglevel` setting: SYSTEM, FUNCTION, CALL, API get L; SERVICE gets L when L >= 5, else 0.
void zd_log_apply_loglevel(int loglevel);

// -1 for a component above 4, -2 when filtered out, else 0. `label` may be nullptr; line 0 means no number.
int zd_log(int component, int level, const char* label, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
int zd_log_plain(int component, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Error log, and a copy with "ERROR:" in the debug log. Never filtered.
void zd_log_error(const char* label, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Message log; -1 when the SERVICE level is 0.
int zd_log_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// For tests: called by a rotation after the file `name` has been moved aside and before it is reopened,
// while the file is marked as being rotated. nullptr removes the hook.
void zd_log_set_rotate_hook(void (*hook)(const char* name));

// For the calling thread only: wait (at most a second) for another thread's line instead of dropping
// its own. The main thread uses it for the lines it writes as the process ends.
void zd_log_wait_for_writers(bool wait);

// In a forked child that has closed every descriptor it inherited and runs no other program:
// forgets the daemon's log streams (their descriptors are gone), so that the child's lines open
// the files again by name. The child never rotates the files; that stays the daemon's work.
void zd_log_reopen_in_child();

// Shorthands that pass the calling function's name and line.
#define ZLOG(comp, lvl, ...) zd_log((comp), (lvl), __func__, __LINE__, __VA_ARGS__)
#define ZERR(...) zd_log_error(__func__, __LINE__, __VA_ARGS__)
