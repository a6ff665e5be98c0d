#include "vantord/core/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vantord/cloud/lifecycle.h"
#include "vantord/core/child_process.h"
#include "vantord/core/daemon_context.h"
#include "vantord/core/file_replace.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/keys.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/http/dns.h"
#include "vantord/http/request_loop.h"
#include "vantord/device/appsmgr/agents.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/device/control_channel.h"
#include "vantord/device/hosts_file.h"
#include "vantord/device/identity.h"
#include "vantord/upgrade/install_script.h"
#include "vantord/upgrade/version_list.h"

namespace {

int g_pid_fd = -1;
int g_wake[2] = {-1, -1};            // written by the handler, read by the signal thread
std::atomic<int> g_stop_signal{0};   // the first stop signal received
std::atomic<bool> g_stopping{false}; // a thread has begun to end the process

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
  if (g_ctx.shouldExit.load() < 5) zd_log(ZD_SYSTEM, 0, nullptr, 247, " get a signal - %d. exit!!!", sig);
  if (sig == SIGPIPE) schedule_self_restart(3);
  daemon_exit(0);
}

// Ends the process on a stop signal at any point after the handlers are installed: start-up
// included, whatever the main thread is waiting for.
void* signal_thread(void*) {
  for (;;) {
    struct pollfd p {g_wake[0], POLLIN, 0};
    if (poll(&p, 1, -1) > 0) {
      char drain[16];
      while (read(g_wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (int sig = g_stop_signal.load()) handle_stop_signal(sig);
  }
}

// The temporary copies that a kill or a power loss in the middle of a replacement left beside the
// files the daemon replaces (each a whole copy, on flash). No other process of the daemon runs yet.
void remove_leftover_copies() {
  const Paths& p = paths();
  for (const std::string& target : {p.settings_ini, p.nimbard_ini, p.version_list, p.sip_config, p.brisvane_status,
                                    p.install_script, p.versions_dir + "/cloud", p.hosts}) {
    if (int n = remove_replacement_leftovers(target.c_str()); n > 0)
      zd_log(ZD_FUNCTION, 1, "vantord_init", __LINE__, "removed %d leftover temporary copies of %s", n,
             target.c_str());
  }
}

void sleep_seconds(unsigned s) {
  struct timespec ts {static_cast<time_t>(s), 0};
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

int vantord_init(int) {
  DaemonSettings& s = g_ctx.settings;

  // 1. Logging: files first, then everything at level 8 so that the settings load is fully logged.
  zd_log_init();
  zd_log_set_output(LOG_FILE);
  for (int c = ZD_SYSTEM; c <= ZD_SERVICE; ++c) zd_log_set_level(c, 8);

  // 2. Who is starting.
  zd_log(ZD_SYSTEM, 0, "pid", static_cast<int>(getpid()), "Version %s, %s", kVantordVersion, __DATE__);
  remove_leftover_copies();

  // 3. Control socket (close-on-exec from the start).
  control_socket_open();

  // 4. Settings, and the keys beside them.
  settings_load(&s);
  keys_load();

  // 5. Own version.
  settings_set(&DaemonSettings::version, kVantordVersion);

  // 6, 7. Product information and device id.
  read_product_info();
  load_device_id();

  // 8. DNS servers of the HTTP client's own resolver.
  set_internal_dns(settings_get(&DaemonSettings::dns1).c_str(), settings_get(&DaemonSettings::dns2).c_str(),
                   settings_get(&DaemonSettings::dns3).c_str());

  // 9. Working log levels.
  zd_log_apply_loglevel(settings_get_int(&DaemonSettings::loglevel));

  // 10. Persistent connections of the Parameter Service, not connected yet.
  persistent_connections_init();
  // 11. Install script, and the cloud web pages unpacked by it.
  install_script_startup();

  // 12. Search paths for the programs the daemon starts.
  if (settings_get(&DaemonSettings::add_lib_path_env).empty()) settings_set(&DaemonSettings::add_lib_path_env, "/var/lib");
  if (settings_get(&DaemonSettings::add_path_env).empty()) settings_set(&DaemonSettings::add_path_env, "/var/run");
  add_env("PATH", settings_get(&DaemonSettings::add_path_env).c_str());
  add_env("LD_LIBRARY_PATH", settings_get(&DaemonSettings::add_lib_path_env).c_str());

  // 13. DNS servers and MSS for the programs the daemon starts.
  const struct {
    const char* var;
    std::string value;
  } exports[] = {
      {"INTERNAL_DNS1", settings_get(&DaemonSettings::dns1)},
      {"INTERNAL_DNS2", settings_get(&DaemonSettings::dns2)},
      {"INTERNAL_DNS3", settings_get(&DaemonSettings::dns3)},
      {"INTERNAL_MSS", settings_get(&DaemonSettings::tcp_mss)},
  };
  for (const auto& e : exports)
    if (!e.value.empty()) daemon_setenv(e.var, e.value.c_str());

  // 14. Local version list, completed with the running versions.
  loadLocalVersion();
  dumpLocalVersion();

  // 15, 16. Run mode.
  if (run_mode_is("disable")) {
    app_action("nimbard", "stop");
    zd_log_error("vantord_init", __LINE__, "cloud service is disabled, enter disabled mode");
    settings_set(&DaemonSettings::brisvane_server, "off");
  }
  if (!run_mode_is("on") && !run_mode_is("ums") && !run_mode_is("disable"))
    settings_set(&DaemonSettings::cloudserver, "off");

  // 17. Companion programs by run mode.
  agents_start_by_run_mode();
  // 18. Activation check.
  if (!run_mode_is("ums")) g_ctx.activation_status.store(active_device());
  // 19. Pinned hosts lines.
  setup_pinned_hosts();
  return 0;
}
