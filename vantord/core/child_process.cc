#include "vantord/core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace {

std::mutex g_env_lock;

std::vector<std::string> env_snapshot() {
  std::lock_guard<std::mutex> lock(g_env_lock);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Highest descriptor count to close by hand where close_range is missing.
int descriptor_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 65536) return 65536;
  return static_cast<int>(rl.rlim_cur);
}

}  // namespace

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
  std::lock_guard<std::mutex> lock(g_env_lock);
  return setenv(name, value, 1);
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

  const int max_fd = descriptor_limit();

  pid_t pid = fork_clean();
  if (pid == 0) {
    if (spec.detached) {
      // The middle child: starts the program and ends at once, so init inherits the program.
      pid_t prog = fork();
      if (prog != 0) _exit(prog < 0 ? 1 : 0);
    }
    if (spec.own_group) setpgid(0, 0);
    if (!spec.inherit_stdio) {
      dup2(null_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
    }
    if (close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < max_fd; ++fd) close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(null_fd);
  if (pid > 0 && spec.detached) return wait_child(pid) == -1 ? -1 : 0;
  // The parent sets the group too, so a kill of the group right after the start reaches it.
  if (pid > 0 && spec.own_group) setpgid(pid, pid);
  return pid;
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
    struct pollfd pf {p[0], POLLIN, 0};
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
