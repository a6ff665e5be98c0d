#include "vantord/device/appsmgr/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vantord/core/paths.h"

namespace {

constexpr const char kDeletedSuffix[] = " (deleted)";
constexpr size_t kShebangMax = 256;  // what the kernel reads of a script's first line
constexpr size_t kCmdlineMax = 4096;

std::string resolved(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : std::string();
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The target of a /proc link, without the mark of a file removed since.
std::string proc_link(const std::string& link) {
  char target[PATH_MAX];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string s(target, static_cast<size_t>(n));
  const size_t k = sizeof kDeletedSuffix - 1;
  if (s.size() > k && s.compare(s.size() - k, k, kDeletedSuffix) == 0) s.resize(s.size() - k);
  return s;
}

// The first words of a process's command line.
std::vector<std::string> proc_args(const std::string& proc_dir, size_t count) {
  std::vector<std::string> args;
  int fd = open((proc_dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string text(kCmdlineMax, '\0');
  size_t used = 0;
  for (ssize_t n; used < text.size() && (n = read(fd, &text[used], text.size() - used)) > 0;)
    used += static_cast<size_t>(n);
  close(fd);
  text.resize(used);
  for (size_t pos = 0; pos < text.size() && args.size() < count;) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

// What identifies the program ROOT/var/run/NAME among the running processes.
struct Program {
  std::string name;
  std::string dir;          // ROOT/var/run, resolved as /proc shows paths
  std::string exe;          // DIR/NAME
  std::string target;       // DIR/NAME with its links resolved ("" when it does not exist)
  std::string interpreter;  // a script's interpreter, resolved ("" for anything else)
  size_t script_arg = 1;    // where the kernel puts the script's path in its interpreter's arguments
};

// A script's interpreter as the kernel reads it from "#!": the interpreter up to the first
// blank, then at most one argument (the rest of the line).
void read_shebang(Program* prog) {
  int fd = open(prog->exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  char buf[kShebangMax];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 3 || buf[0] != '#' || buf[1] != '!') return;
  std::string line(buf + 2, static_cast<size_t>(n - 2));
  line.resize(std::min(line.find('\n'), line.size()));
  const char* blanks = " \t";
  size_t at = line.find_first_not_of(blanks);
  if (at == std::string::npos) return;
  size_t end = line.find_first_of(blanks, at);
  std::string interp = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  bool has_arg = end != std::string::npos && line.find_first_not_of(blanks, end) != std::string::npos;
  prog->interpreter = resolved(interp);
  prog->script_arg = has_arg ? 2 : 1;
}

Program describe(const std::string& name) {
  Program p;
  p.name = name;
  const std::string dir = under_root("/var/run");
  p.dir = resolved(dir);
  if (p.dir.empty()) p.dir = dir;
  p.exe = p.dir + "/" + name;
  p.target = resolved(p.exe);
  read_shebang(&p);
  return p;
}

// Whether a command-line word names DIR/NAME itself: its last part is NAME and the directory
// before it (relative words from the process's working directory) is DIR.
bool names_program(const Program& prog, const std::string& word, const std::string& proc_dir) {
  const size_t slash = word.rfind('/');
  if (slash == std::string::npos || word.compare(slash + 1, std::string::npos, prog.name) != 0) return false;
  std::string dir = word.substr(0, slash + 1);
  if (dir[0] != '/') {
    const std::string cwd = proc_link(proc_dir + "/cwd");
    if (cwd.empty()) return false;
    dir = cwd + "/" + dir;
  }
  return resolved(dir) == prog.dir;
}

// A process runs the program when its executable is DIR/NAME; or, where DIR/NAME is a link, its
// executable is the link's target and it was started through the link; or, where DIR/NAME is a
// script, its executable is the script's interpreter and the script it runs is DIR/NAME. Only
// processes whose executable is one of these are looked at more closely.
bool runs_program(const Program& prog, const std::string& proc_dir) {
  const std::string exe = proc_link(proc_dir + "/exe");
  if (exe.empty()) return false;  // gone, a kernel thread, a zombie, or not ours to see
  if (exe == prog.exe) return true;
  const bool linked = !prog.target.empty() && exe == prog.target;
  const bool script = !prog.interpreter.empty() && exe == prog.interpreter;
  if (!linked && !script) return false;
  const std::vector<std::string> args = proc_args(proc_dir, prog.script_arg + 1);
  if (linked && !args.empty() && names_program(prog, args[0], proc_dir)) return true;
  return script && args.size() > prog.script_arg && names_program(prog, args[prog.script_arg], proc_dir);
}

}  // namespace

std::string program_path(const std::string& name) { return under_root("/var/run/") + name; }

std::vector<pid_t> find_program(const std::string& name) {
  std::vector<pid_t> found;
  if (name.empty() || name.find('/') != std::string::npos) return found;
  const Program prog = describe(name);
  const pid_t self = getpid();
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return found;
  while (dirent64* e = readdir64(proc.get())) {  // readdir64: see versions_dir.cc
    if (!all_digits(e->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (pid == self) continue;
    if (runs_program(prog, std::string("/proc/") + e->d_name)) found.push_back(pid);
  }
  return found;
}

int kill_program(const std::string& name) {
  int n = 0;
  for (pid_t pid : find_program(name)) n += kill(pid, SIGKILL) == 0;
  return n;
}
