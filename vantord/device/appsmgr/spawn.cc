#include "vantord/device/appsmgr/spawn.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Between fork and exec only async-signal-safe calls.
void reset_child_state(int max_fd) {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < max_fd; ++fd) close(fd);
}

// Highest descriptor count to close by hand where close_range is missing.
int descriptor_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 65536) return 65536;
  return static_cast<int>(rl.rlim_cur);
}

}  // namespace

int spawn_detached(const std::string& exe, const std::vector<std::string>& args) {
  // Everything the children use is built before fork.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int max_fd = descriptor_limit();

  // No handler of the daemon may run in the children before their signals are reset.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t mid = fork();
  if (mid == 0) {
    pid_t prog = fork();
    if (prog == 0) {
      reset_child_state(max_fd);
      execv(argv[0], argv.data());
      _exit(127);
    }
    _exit(prog < 0 ? 1 : 0);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (mid < 0) return -1;
  int status;
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}
