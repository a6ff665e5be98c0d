// SPDX-License-Identifier: MIT
#include "vantord/integration/daemon_harness.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

DaemonRoot::DaemonRoot() {
  root_.make_daemon_tree();
  // A blank flash partition: no device id, and start-up does not wait for the device to appear.
  root_.write("/dev/rkflash0p4", std::string(2048, '\0'));
  symlink(VT_DAEMON_BIN, at("/var/run/vantord").c_str());
}

namespace {

// Kills every process whose start environment names this root: a daemon that restarted itself,
// a restart still waiting out its delay, the agents it started. None of them may outlive the
// test: a late restart would come up in a removed root holding the test's output pipes open.
// Returns how many were found.
int kill_processes_of(const std::string& root) {
  const std::string mark = "VANTORD_ROOT=" + root;
  int found = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (struct dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    const std::string env = read_file(std::string("/proc/") + e->d_name + "/environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, mark) == 0) {
        kill(pid, SIGKILL);
        found++;
        break;
      }
      at = end + 1;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

DaemonRoot::~DaemonRoot() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A process killed between two scans may just have forked: scan until none is left.
  for (int pass = 0; pass < 20 && kill_processes_of(root_.path()) > 0; pass++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void DaemonRoot::write_settings(const std::string& ini) const {
  root_.write("/var/config/cloud/vantord.ini", ini, 0600);
}

pid_t DaemonRoot::start(const std::vector<std::string>& env) {
  std::vector<std::string> envs = {"VANTORD_ROOT=" + root_.path()};
  bool has_path = false;
  for (const auto& e : env) {
    has_path |= e.rfind("PATH=", 0) == 0;
    envs.push_back(e);
  }
  if (!has_path) envs.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = at("/var/run/vantord");
  char* argv[] = {exe.data(), nullptr};
  pid_ = fork();
  if (pid_ == 0) {
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  return pid_;
}

int DaemonRoot::wait_exit(std::chrono::milliseconds timeout) {
  int status = -1;
  bool done = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!done) return -1;
  pid_ = -1;
  return status;
}

int DaemonRoot::Second::run_to_exit() {
  std::string exe = first_.at("/var/run/vantord");
  std::string root = "VANTORD_ROOT=" + first_.root_.path();
  char path[] = "PATH=/usr/bin:/bin";
  char* argv[] = {exe.data(), nullptr};
  char* envp[] = {root.data(), path, nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    execve(exe.c_str(), argv, envp);
    _exit(127);
  }
  int status = -1;
  bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5));
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return status;
}

std::vector<std::string> DaemonRoot::sanitizer_env() const {
  make_dirs(at("/san"));
  const std::string to = "log_path=" + at("/san/report");
  return {"ASAN_OPTIONS=" + to, "UBSAN_OPTIONS=" + to + ":print_stacktrace=1", "TSAN_OPTIONS=" + to};
}

std::vector<std::string> DaemonRoot::sanitizer_reports() const {
  std::vector<std::string> out;
  if (DIR* dir = opendir(at("/san").c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') out.push_back(read_file(at("/san/") + e->d_name));
    closedir(dir);
  }
  return out;
}

bool DaemonRoot::wait_log(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return debug_log().find(text) != std::string::npos; }, timeout);
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int count_lines_with(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

bool has_thread(pid_t pid, const std::string& name) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = read_file(dir + "/" + e->d_name + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    found |= comm == name;
  }
  closedir(d);
  return found;
}
