// SPDX-License-Identifier: MIT
#include "vantord/core/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vantord/core/child_process.h"
#include "vantord/core/daemon_context.h"
#include "vantord/core/paths.h"
#include "vantord/core/zd_log/fixed_places.h"
#include "vantord/core/zd_log/zd_log.h"

namespace {

int g_pid_fd = -1;
int g_wake[2] = {-1, -1};             // written by the handler, read by the signal thread
std::atomic<int> g_stop_signal{0};    // the first stop signal received
std::atomic<bool> g_stopping{false};  // a thread has begun to end the process

constexpr int kHandledSignals[] = {SIGINT, SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGTERM, SIGPIPE};

// SIGABRT is a stop signal like SIGTERM: a real abort() still ends the process, since abort()
// raises it again with the default action once the handler has returned.
bool is_fault(int sig) { return sig == SIGILL || sig == SIGBUS || sig == SIGSEGV; }

// Async-signal-safe: records the signal and wakes the signal thread; nothing else.
void on_signal(int sig) {
  int saved_errno = errno;
  if (is_fault(sig)) {
    // The process state cannot be trusted: end it by the signal itself once the handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
    return;
  }
  g_ctx.stop_flag.store(1);
  if (getpid() != g_ctx.mainPid) {
    // A child forked by the daemon that has not replaced its image yet: count and ignore.
    g_ctx.shouldExit.fetch_add(1);
  } else {
    int none = 0;
    g_stop_signal.compare_exchange_strong(none, sig);
    if (g_wake[1] >= 0) {
      ssize_t n = write(g_wake[1], "", 1);
      (void)n;
    }
  }
  errno = saved_errno;
}

void handle_stop_signal(int sig) {
  // One thread ends the process; another that gets here meanwhile waits for the exit.
  if (g_stopping.exchange(true)) {
    for (;;) pause();
  }
  zd_log_wait_for_writers(true);  // the last line must not be lost to a busy worker
  if (g_ctx.shouldExit.load() < 5) zd_log(ZD_SYSTEM, 0, ZD_AT(kSignalExit), " get a signal - %d. exit!!!", sig);
  if (sig == SIGPIPE) schedule_self_restart(3);
  daemon_exit(0);
}

// Ends the process on a stop signal at any point after the handlers are installed: start-up
// included, whatever the main thread is waiting for.
void* signal_thread(void*) {
  for (;;) {
    pollfd p{g_wake[0], POLLIN, 0};
    if (poll(&p, 1, -1) > 0) {
      char drain[16];
      while (read(g_wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (int sig = g_stop_signal.load()) handle_stop_signal(sig);
  }
}

void sleep_seconds(unsigned s) {
  timespec ts{static_cast<time_t>(s), 0};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

int pid_file_lock(const char* path) {
  const std::string file = path ? path : paths().pid_file;
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (fcntl(fd, F_SETLK, &fl) != 0) {
    int err = errno;
    close(fd);
    return (err == EACCES || err == EAGAIN) ? -2 : -3;
  }
  char text[24];
  int n = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n) + 1, 0) != n + 1) {
    // The lock is the guard; a pid file that cannot be written does not stop the daemon.
  }
  g_pid_fd = fd;
  return 0;
}

// The thread sanitizer keeps its per-thread state (hundreds of KiB) in static TLS, which the C
// library places on each thread's stack, and both sanitizers grow every frame: their builds
// keep the default stacks.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VT_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VT_SANITIZED_STACKS 1
#endif
#endif

void use_thread_stack_size() {
#ifndef VT_SANITIZED_STACKS
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, kThreadStackSize) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
#endif
}

void install_signal_handlers() {
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kHandledSignals) sigaction(sig, &sa, nullptr);
  // A mask inherited from whoever started the daemon must not silence the handled signals;
  // threads started later inherit this mask.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : kHandledSignals) sigaddset(&handled, sig);
  pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
  static bool started = false;
  if (!started && g_wake[0] >= 0) {
    pthread_t t;
    if (pthread_create(&t, nullptr, signal_thread, nullptr) == 0) {
      started = true;
      pthread_setname_np(t, "signals");
      pthread_detach(t);
    }
  }
}

void schedule_self_restart(unsigned delay_s) {
  const std::string exe = paths().self_exe;
  pid_t pid = fork();
  if (pid != 0) return;  // the parent (or a failed fork) goes on to exit
  // Child: only async-signal-safe calls until exec.
  for (int sig : kHandledSignals) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
  sleep_seconds(delay_s);
  char* const argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  execv(exe.c_str(), argv);
  _exit(127);
}

[[noreturn]] void daemon_exit(int status) {
  fflush(nullptr);
  _exit(status);
}

[[noreturn]] void main_wait() {
  while (g_ctx.shouldExit.load() == 0) {
    // The signal thread ends the process; this one-second check stands in for it only when it
    // could not be started.
    sleep_seconds(1);
    if (int sig = g_stop_signal.load()) handle_stop_signal(sig);
  }
  zd_log_wait_for_writers(true);
  zd_log_error("main", __LINE__, "main thread exit, shouldExit=%d", g_ctx.shouldExit.load());
  daemon_exit(0);
}

int add_env(const char* name, const char* dirs) {
  const char* cur_env = std::getenv(name);
  std::string cur = cur_env ? cur_env : "";
  if (cur.size() > 1255) cur.resize(1255);
  std::string value = cur.empty() ? std::string(dirs) : cur + ":" + dirs;
  if (value.empty()) return -1;
  int rc = daemon_setenv(name, value.c_str());
  if (rc == 0)
    zd_log_plain(ZD_SYSTEM, 0, "set env %s to %s\n", name, value.c_str());
  else
    zd_log_error(nullptr, 0, "set env %s to %s failed\n", name, value.c_str());
  return rc;
}
