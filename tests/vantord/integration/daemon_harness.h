// SPDX-License-Identifier: MIT
// Runs the real vantord binary in a temporary root: ROOT/var/run/vantord links to the built
// daemon, VANTORD_ROOT points at the root, and the test's own network namespace is inherited.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vantord/test_support.h"

class DaemonRoot {
 public:
  DaemonRoot();
  ~DaemonRoot();  // stops a daemon still running (SIGKILL)

  TempRoot& root() { return root_; }
  std::string at(const std::string& rel) const { return root_.at(rel); }
  // Writes ROOT/var/config/cloud/vantord.ini.
  void write_settings(const std::string& ini) const;

  // Starts the daemon with the given extra environment entries ("NAME=value"); PATH defaults to
  // /usr/bin:/bin. Returns its pid.
  pid_t start(const std::vector<std::string>& env = {});
  // Waits until the daemon started by start() has exited; its wait status, or -1 on timeout.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

  // A second daemon started in the same root, run until it exits.
  class Second {
   public:
    explicit Second(DaemonRoot& first) : first_(first) {}
    int run_to_exit();

   private:
    DaemonRoot& first_;
  };

  // Environment entries for start() that send a sanitizer build's reports on the daemon to
  // ROOT/san, and the texts of the reports found there.
  std::vector<std::string> sanitizer_env() const;
  std::vector<std::string> sanitizer_reports() const;

  std::string debug_log() const { return read_file(at("/var/log/plugin_debug.log")); }
  std::string error_log() const { return read_file(at("/var/log/plugin_err.log")); }
  // Waits until the debug log holds `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempRoot root_;
  pid_t pid_ = -1;
};

// Polls `cond` every 20 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);
// Whether a running process has a thread of this name (from /proc/PID/task/*/comm).
bool has_thread(pid_t pid, const std::string& name);
// Number of lines of `text` holding `needle`.
int count_lines_with(const std::string& text, const std::string& needle);
