// SPDX-License-Identifier: MIT
#include "vantord/core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "vantord/core/mutex.h"

namespace {
// The process environment: setenv may move `environ` while another thread copies it.
Mutex g_env_lock;
}  // namespace

extern char** environ GUARDED_BY(g_env_lock);

namespace {

std::vector<std::string> env_snapshot() {
  MutexLock lock(g_env_lock);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

constexpr int kChildPollMs = 50;

// Highest descriptor count to close by hand where close_range is missing.
int descriptor_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 65536) return 65536;
  return static_cast<int>(rl.rlim_cur);
}

// Reads the exec report of a child started with an error pipe: 0 when the program was executed
// (the pipe closed by exec), else the errno of the failed exec.
int read_exec_report(int fd) {
  int err = 0;
  for (;;) {
    ssize_t n = read(fd, &err, sizeof err);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof err) ? (err != 0 ? err : ENOEXEC) : 0;
  }
}

}  // namespace

void close_descriptors_from(int first) {
  // The system call itself: the C library of the appliance may not wrap it.
#ifdef __NR_close_range
  if (syscall(__NR_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  const int limit = descriptor_limit();
  for (int fd = first; fd < limit; ++fd) close(fd);
}

pid_t fork_clean() {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = fork();
  if (pid == 0) {
    // Async-signal-safe calls only.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    return 0;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return pid;
}

int daemon_setenv(const char* name, const char* value) {
  MutexLock lock(g_env_lock);
  return setenv(name, value, 1);
}

bool daemon_getenv(const char* name, std::string* value) {
  MutexLock lock(g_env_lock);
  const char* v = std::getenv(name);
  if (v != nullptr) *value = v;
  return v != nullptr;
}

pid_t start_child(const ChildSpec& spec) {
  // Everything the child uses is built before fork.
  std::vector<std::string> env = env_snapshot();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.exe.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;
  const int out_fd = spec.stdout_fd >= 0 ? spec.stdout_fd : null_fd;
  const int err_fd = spec.stderr_to_stdout ? out_fd : null_fd;

  // A program that cannot be executed reports its errno through this pipe; exec closes it. The
  // middle child of a detached start reports the program's pid through it instead.
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(null_fd);
    return -1;
  }
  if (report[1] < 3) {  // would be replaced by a standard descriptor in the child
    int high = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    close(report[1]);
    report[1] = high;
  }
  rlimit fsize{};
  if (spec.file_size_limit >= 0) fsize.rlim_cur = fsize.rlim_max = static_cast<rlim_t>(spec.file_size_limit);
  const rlimit no_core{0, 0};

  pid_t pid = fork_clean();
  if (pid == 0) {
    if (spec.detached) {
      // The middle child: starts the program and ends at once, so init inherits the program.
      pid_t prog = fork();
      if (prog != 0) {
        if (prog > 0) {
          ssize_t n = write(report[1], &prog, sizeof prog);
          (void)n;
        }
        _exit(prog < 0 ? 1 : 0);
      }
    }
    if (spec.own_group) setpgid(0, 0);
    if (!spec.inherit_stdio) {
      dup2(null_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
    }
    int first_closed = 3;
    if (report[1] >= 0 && !spec.detached) {
      // Kept as descriptor 3 (close-on-exec), the only one above the standard three.
      if (report[1] != 3 ? dup3(report[1], 3, O_CLOEXEC) == 3 : fcntl(3, F_SETFD, FD_CLOEXEC) == 0) first_closed = 4;
    }
    close_descriptors_from(first_closed);
    if (spec.file_size_limit >= 0) {
      setrlimit(RLIMIT_CORE, &no_core);  // the kernel's end of the program leaves no core file
      setrlimit(RLIMIT_FSIZE, &fsize);
    }
    execve(argv[0], argv.data(), envp.data());
    if (first_closed == 4) {
      int err = errno;
      ssize_t n = write(3, &err, sizeof err);
      (void)n;
    }
    _exit(127);
  }
  close(null_fd);
  if (report[1] >= 0) close(report[1]);
  if (pid > 0 && spec.detached) {
    const bool ran = wait_child(pid) != -1;
    pid_t prog = 0;
    ssize_t n;
    while ((n = read(report[0], &prog, sizeof prog)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (!ran) return -1;
    return n == static_cast<ssize_t>(sizeof prog) && prog > 0 ? prog : 0;
  }
  if (pid < 0) {
    if (report[0] >= 0) close(report[0]);
    return -1;
  }
  // The parent sets the group too, so a kill of the group right after the start reaches it.
  if (spec.own_group) setpgid(pid, pid);
  if (report[0] >= 0) {
    const int err = read_exec_report(report[0]);
    close(report[0]);
    if (err != 0) {
      wait_child(pid);
      errno = err;
      return -1;
    }
  }
  return pid;
}

int wait_child_bounded(pid_t pid, long long limit_ms, bool group, const std::function<bool()>& cancel, ChildEnd* end) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      *end = CHILD_EXITED;
      return status;
    }
    if (r < 0 && errno != EINTR) {
      *end = CHILD_EXITED;
      return -1;
    }
    const bool stop = cancel && cancel();
    if (stop || std::chrono::steady_clock::now() >= until) {
      kill(group ? -pid : pid, SIGKILL);
      wait_child(pid);
      *end = stop ? CHILD_CANCELLED : CHILD_TIMED_OUT;
      return -1;
    }
    usleep(kChildPollMs * 1000);
  }
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int run_capture(const std::string& exe, const std::vector<std::string>& args, std::string* out, size_t max,
                int timeout_ms) {
  out->clear();
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  ChildSpec spec;
  spec.exe = exe;
  spec.args = args;
  spec.stdout_fd = p[1];
  pid_t pid = start_child(spec);
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return -1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[512];
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd pf{p[0], POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out->size() < max) out->append(buf, std::min(static_cast<size_t>(n), max - out->size()));
  }
  close(p[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = wait_child(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && out->empty()) return -1;
  return 0;
}
