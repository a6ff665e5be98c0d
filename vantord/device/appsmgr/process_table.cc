#include "vantord/device/appsmgr/process_table.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "vantord/core/paths.h"

namespace {

constexpr const char* kDeletedSuffix = " (deleted)";

// The programs' directory with its symbolic links resolved, as /proc/PID/exe shows it.
std::string program_dir() {
  const std::string dir = under_root("/var/run");
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real)) return real;
  return dir;
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

std::string program_path(const std::string& name) { return under_root("/var/run/") + name; }

std::vector<pid_t> find_program(const std::string& name) {
  std::vector<pid_t> found;
  if (name.empty()) return found;
  const std::string exe = program_dir() + "/" + name;
  const std::string deleted = exe + kDeletedSuffix;
  const pid_t self = getpid();
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return found;
  while (dirent64* e = readdir64(proc.get())) {  // readdir64: see versions_dir.cc
    if (!all_digits(e->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (pid == self) continue;
    const std::string link = std::string("/proc/") + e->d_name + "/exe";
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;  // gone, a kernel thread, a zombie, or not ours to see
    target[n] = '\0';
    if (exe == target || deleted == target) found.push_back(pid);
  }
  return found;
}

int kill_program(const std::string& name) {
  int n = 0;
  for (pid_t pid : find_program(name)) n += kill(pid, SIGKILL) == 0;
  return n;
}
