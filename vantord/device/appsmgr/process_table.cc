// SPDX-License-Identifier: MIT
#include "vantord/device/appsmgr/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vantord/core/child_process.h"
#include "vantord/core/file_replace.h"
#include "vantord/core/mutex.h"
#include "vantord/core/paths.h"
#include "vantord/digest/encoding.h"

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

// A process's command line as /proc shows it (its words, each ended by a NUL), at most
// kCmdlineMax bytes.
std::string proc_cmdline(const std::string& proc_dir) {
  int fd = open((proc_dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text(kCmdlineMax, '\0');
  size_t used = 0;
  for (ssize_t n; used < text.size() && (n = read(fd, &text[used], text.size() - used)) > 0;)
    used += static_cast<size_t>(n);
  close(fd);
  text.resize(used);
  return text;
}

// The first words of a process's command line.
std::vector<std::string> proc_args(const std::string& proc_dir, size_t count) {
  std::vector<std::string> args;
  const std::string text = proc_cmdline(proc_dir);
  for (size_t pos = 0; pos < text.size() && args.size() < count;) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

// What a started copy runs once it has settled: its executable and its whole command line.
struct Copy {
  std::string exe;
  std::string cmdline;
};

// The copies noted for the programs of this root: ROOT/var/run/vantord.copies, one line per copy,
// "NAME EXE CMDLINE" with the last two in hex (a command line holds NULs and any byte). The file
// survives the daemon's own restarts; the lock serialises the daemon's notes.
constexpr size_t kCopiesPerProgram = 8;
Mutex g_copies_lock;

std::string copies_file() { return under_root("/var/run/vantord.copies"); }

std::string to_hex(const std::string& bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  hex_encode(bytes.data(), bytes.size(), out.data(), out.size());
  out.resize(bytes.size() * 2);
  return out;
}

bool from_hex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (char c : hex.substr(i, 2)) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// The words of `text` between white space (blank, tab, newline, vertical tab, form feed, return).
// Plain scanning, not a string stream: the appliance's daemon links the C++ library statically,
// and a stream would bring its locale machinery into the binary.
std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> words;
  const char* const blanks = " \t\n\v\f\r";
  for (size_t at = text.find_first_not_of(blanks); at != std::string::npos;) {
    const size_t end = text.find_first_of(blanks, at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? end : text.find_first_not_of(blanks, end);
  }
  return words;
}

// Every noted copy, as (name, copy) in the file's order (newest first).
std::vector<std::pair<std::string, Copy>> load_copies() {
  std::vector<std::pair<std::string, Copy>> all;
  std::string text;
  if (read_whole_file(copies_file().c_str(), &text) != 0) return all;
  const std::vector<std::string> words = split_blanks(text);
  for (size_t i = 0; i + 2 < words.size(); i += 3) {
    Copy c;
    if (from_hex(words[i + 1], &c.exe) && from_hex(words[i + 2], &c.cmdline) && !c.exe.empty())
      all.emplace_back(words[i], c);
  }
  return all;
}

// What identifies the program ROOT/var/run/NAME among the running processes.
struct Program {
  std::string name;
  std::string dir;              // ROOT/var/run, resolved as /proc shows paths
  std::string exe;              // DIR/NAME
  std::string target;           // DIR/NAME with its links resolved ("" when it does not exist)
  std::string interpreter;      // a script's interpreter, resolved ("" for anything else)
  size_t script_arg = 1;        // where the kernel puts the script's path in its interpreter's arguments
  std::string env_interpreter;  // for a script run through env: the program env runs, resolved
  size_t env_script_arg = 1;    // where the script's path is in that program's arguments
  std::vector<Copy> copies;     // what the copies started from DIR/NAME ran once settled
};

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// `word` as the C library's exec*p finds it in `search` (a PATH value), resolved; "" when absent.
std::string find_in_path(const std::string& word, const std::string& search) {
  if (word.find('/') != std::string::npos) return resolved(word);
  for (size_t pos = 0;;) {
    const size_t colon = search.find(':', pos);
    std::string dir = search.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + word;
    if (access(candidate.c_str(), X_OK) == 0) return resolved(candidate);
    if (colon == std::string::npos) return "";
    pos = colon + 1;
  }
}

// "#!/usr/bin/env [OPTION...] [NAME=VALUE...] PROGRAM [ARG...]" (the words split as -S splits
// them): env's options and assignments are skipped; PROGRAM is looked up in PATH (the daemon's,
// which the started program inherits, or the line's own PATH=...), and the script's path follows
// PROGRAM's arguments.
void read_env_line(Program* prog, const std::string& arg) {
  std::vector<std::string> words = split_blanks(arg);
  std::string search;
  if (!daemon_getenv("PATH", &search)) search = "/usr/bin:/bin";
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w == "-u" || w == "--unset" || w == "-C" || w == "--chdir") {
      ++i;  // the option's value is the next word
      continue;
    }
    if (w.size() > 2 && w.compare(0, 2, "-S") == 0) {
      words[i] = w.substr(2);  // "-Sprogram": the rest is the next word
      --i;
      continue;
    }
    if (w[0] == '-') continue;
    const size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0) break;
    if (w.compare(0, eq, "PATH") == 0) search = w.substr(eq + 1);
  }
  if (i >= words.size()) return;
  prog->env_interpreter = find_in_path(words[i], search);
  prog->env_script_arg = words.size() - i;
}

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
  const size_t arg_at = end == std::string::npos ? std::string::npos : line.find_first_not_of(blanks, end);
  prog->interpreter = resolved(interp);
  prog->script_arg = arg_at != std::string::npos ? 2 : 1;
  if (arg_at != std::string::npos && base_name(interp) == "env") read_env_line(prog, line.substr(arg_at));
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
  for (auto& [prog_name, copy] : load_copies())
    if (prog_name == name) p.copies.push_back(copy);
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
// script, its executable is the script's interpreter (or the program env runs for it) and the
// script it runs is DIR/NAME; or its executable and whole command line are those of a copy noted
// when it was started (a script that ran another program by exec). Only processes whose
// executable is one of these are looked at more closely.
bool runs_program(const Program& prog, const std::string& proc_dir) {
  const std::string exe = proc_link(proc_dir + "/exe");
  if (exe.empty()) return false;  // gone, a kernel thread, a zombie, or not ours to see
  if (exe == prog.exe) return true;
  const bool linked = !prog.target.empty() && exe == prog.target;
  const bool script = !prog.interpreter.empty() && exe == prog.interpreter;
  const bool via_env = !prog.env_interpreter.empty() && exe == prog.env_interpreter;
  bool noted = false;
  for (const Copy& c : prog.copies) noted = noted || c.exe == exe;
  if (!linked && !script && !via_env && !noted) return false;
  const std::vector<std::string> args = proc_args(proc_dir, std::max(prog.script_arg, prog.env_script_arg) + 1);
  if (linked && !args.empty() && names_program(prog, args[0], proc_dir)) return true;
  if (script && args.size() > prog.script_arg && names_program(prog, args[prog.script_arg], proc_dir)) return true;
  if (via_env && args.size() > prog.env_script_arg && names_program(prog, args[prog.env_script_arg], proc_dir))
    return true;
  if (!noted) return false;
  const std::string cmdline = proc_cmdline(proc_dir);
  for (const Copy& c : prog.copies)
    if (c.exe == exe && c.cmdline == cmdline) return true;
  return false;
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

void note_started_copy(const std::string& name, pid_t pid) {
  if (pid <= 0 || name.empty() || name.find('/') != std::string::npos) return;
  const std::string proc_dir = "/proc/" + std::to_string(pid);
  MutexLock lock(g_copies_lock);
  const Program prog = describe(name);
  Copy copy{proc_link(proc_dir + "/exe"), proc_cmdline(proc_dir)};
  // Gone already, or found by the program's own forms (or an earlier note).
  if (copy.exe.empty() || copy.cmdline.empty() || runs_program(prog, proc_dir)) return;
  std::vector<std::pair<std::string, Copy>> all = load_copies();
  all.insert(all.begin(), {name, copy});
  std::string text;
  size_t kept = 0;
  for (const auto& [n, c] : all) {
    if (n == name && ++kept > kCopiesPerProgram) continue;
    text += n + " " + to_hex(c.exe) + " " + to_hex(c.cmdline) + "\n";
  }
  replace_file(copies_file().c_str(), text, 0600);
}

int kill_program(const std::string& name) {
  int n = 0;
  for (pid_t pid : find_program(name)) n += kill(pid, SIGKILL) == 0;
  return n;
}
