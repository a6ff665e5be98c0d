// SPDX-License-Identifier: MIT
// Helpers for the tests that run the stand-in agents (built from fake_agent.cc).
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vantord/core/paths.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/test_support.h"

// Points the daemon code of this test process at `root`: its paths, its directory tree, and its
// log files (ROOT/var/log) at `loglevel`; the stand-ins started from here find the same root.
inline void use_daemon_root(const TempRoot& root, int loglevel) {
  paths_init(root.path().c_str());
  root.make_daemon_tree();
  zd_log_init();
  zd_log_set_output(LOG_FILE);
  zd_log_apply_loglevel(loglevel);
  setenv("VANTORD_ROOT", root.path().c_str(), 1);
}

// Copies the stand-in for `name` ("nimbard" or "keldrin") to ROOT/var/run/NAME, with `config`
// as its ROOT/var/run/NAME.fake. A copy, not a link: processes are known by their executable.
inline void install_fake_agent(const TempRoot& root, const std::string& name, const std::string& config = "") {
  const std::string src = name == "nimbard" ? VT_FAKE_NIMBARD : VT_FAKE_KELDRIN;
  make_dirs(root.at("/var/run"));
  // Copied beside and renamed over, so that a copy still running from before does not block it.
  const std::string dst = root.at("/var/run/" + name);
  std::filesystem::copy_file(src, dst + ".new", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(dst + ".new", dst);
  root.write("/var/run/" + name + ".fake", config);
}

// The argument lines of every start of the stand-in `name` in this root.
inline std::vector<std::string> fake_agent_starts(const TempRoot& root, const std::string& name) {
  return read_lines(root.at("/var/run/" + name + ".starts"));
}

// Polls `cond` every 20 ms until it holds or `timeout` passes.
inline bool agent_wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether this test process can run the built programs at all (not so in an emulated cross
// build without binfmt support, where exec of a target binary fails).
inline bool can_run_fake_agents() {
  pid_t pid = fork();
  if (pid == 0) {
    char arg0[] = VT_FAKE_NIMBARD;
    char arg1[] = "--version";
    char* argv[] = {arg0, arg1, nullptr};
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    execv(arg0, argv);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#define VT_REQUIRE_FAKE_AGENTS()                                                                           \
  do {                                                                                                     \
    if (!can_run_fake_agents()) GTEST_SKIP() << "the stand-in agents cannot be run here (emulated build)"; \
  } while (0)
