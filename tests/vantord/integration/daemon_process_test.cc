// SPDX-License-Identifier: MIT
// The daemon as a process: single instance, pid file, signals, start-up defaults, run modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "vantord/core/daemon.h"
#include "vantord/core/daemon_context.h"
#include "vantord/integration/daemon_harness.h"

namespace {

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override { VT_REQUIRE_NETNS(); }
  // Starts the daemon and waits until start-up has finished (the last start-up line).
  void start_and_settle(const std::vector<std::string>& env = {}) {
    d.start(env);
    ASSERT_TRUE(d.wait_log("set env LD_LIBRARY_PATH")) << d.debug_log();
  }
  DaemonRoot d;
};

TEST_F(DaemonProcess, PidFileHoldsDecimalPidAndOneNul) {
  start_and_settle();
  std::string pidfile = read_file(d.at("/var/run/vantord.pid"));
  EXPECT_EQ(pidfile, std::to_string(d.pid()) + std::string(1, '\0'));
}

TEST_F(DaemonProcess, SecondInstanceExits255AndLeavesThePidFile) {
  start_and_settle();
  const std::string before = read_file(d.at("/var/run/vantord.pid"));
  DaemonRoot::Second second(d);
  int status = second.run_to_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(read_file(d.at("/var/run/vantord.pid")), before);
  EXPECT_EQ(kill(d.pid(), 0), 0) << "the first daemon must keep running";
}

TEST_F(DaemonProcess, SigtermLogsOnceAndExitsZero) {
  start_and_settle();
  kill(d.pid(), SIGTERM);
  int status = d.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(count_lines_with(d.debug_log(), " get a signal - 15. exit!!!"), 1) << d.debug_log();
}

// The stop signals give the line and status 0; only the faults end the process by the signal.
TEST_F(DaemonProcess, StopSignalsAndFaults) {
  const rlimit no_core{0, 0};  // the faults must not leave core files behind
  struct rlimit saved;
  getrlimit(RLIMIT_CORE, &saved);
  setrlimit(RLIMIT_CORE, &no_core);
  const struct {
    int sig;
    bool stop;
  } cases[] = {{SIGINT, true}, {SIGABRT, true}, {SIGSEGV, false}, {SIGBUS, false}, {SIGILL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    DaemonRoot r;
    r.start();
    ASSERT_TRUE(r.wait_log("set env LD_LIBRARY_PATH")) << r.debug_log();
    kill(r.pid(), c.sig);
    const int status = r.wait_exit();
    const std::string line = " get a signal - " + std::to_string(c.sig) + ". exit!!!";
    if (c.stop) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(count_lines_with(r.debug_log(), line), 1) << r.debug_log();
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.sig);
      EXPECT_EQ(count_lines_with(r.debug_log(), line), 0);
    }
  }
  setrlimit(RLIMIT_CORE, &saved);
}

// A stop signal ends the process while start-up still runs: here while it waits for the flash
// device, which takes ten seconds for each of its two reads when the device is missing.
TEST_F(DaemonProcess, SigtermDuringStartUpEndsTheProcessAtOnce) {
  std::remove(d.at("/dev/rkflash0p4").c_str());
  d.start();
  ASSERT_TRUE(d.wait_log("Version 1.2.10")) << d.debug_log();
  ASSERT_TRUE(d.wait_log(" - using /var/config/cloud/vantord.ini")) << d.debug_log();
  kill(d.pid(), SIGTERM);
  const int status = d.wait_exit(std::chrono::seconds(5));
  ASSERT_NE(status, -1) << "still running 5 s after SIGTERM\n" << d.debug_log();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(count_lines_with(d.debug_log(), " get a signal - 15. exit!!!"), 1) << d.debug_log();
}

// abort() raises SIGABRT again with the default action once the handler has returned: a real
// abort still ends the process, whichever comes first.
TEST(DaemonSignals, RealAbortStillEndsTheProcess) {
  const rlimit no_core{0, 0};
  pid_t pid = fork();
  if (pid == 0) {
    setrlimit(RLIMIT_CORE, &no_core);
    g_ctx.mainPid = getpid();
    install_signal_handlers();
    abort();
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10)));
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << status;
}

TEST_F(DaemonProcess, SigpipeRestartsTheDaemonThreeSecondsLater) {
  // Started with SIGPIPE blocked, as some supervisors leave it: the daemon must still see it.
  sigset_t pipe_set, saved;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &saved);
  start_and_settle();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  const pid_t first = d.pid();
  kill(first, SIGPIPE);
  int status = d.wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string pidfile;
  ASSERT_TRUE(wait_until(
      [&] {
        pidfile = read_file(d.at("/var/run/vantord.pid"));
        return !pidfile.empty() && std::stoi(pidfile) != first;
      },
      std::chrono::seconds(10)));
  const pid_t second = std::stoi(pidfile);
  // The new instance's first line carries its pid; by then it has moved the old log aside.
  EXPECT_TRUE(d.wait_log("pid(" + std::to_string(second) + ")"));
  const std::string old_log = read_file(d.at("/var/log/plugin_debug.log.bak"));
  EXPECT_EQ(count_lines_with(old_log, " get a signal - 13. exit!!!"), 1) << old_log;
  kill(second, SIGTERM);
  // Not a child of the test: gone once it has exited and been reaped, which a sanitizer's exit
  // on a loaded machine can delay by seconds.
  EXPECT_TRUE(wait_until([&] { return kill(second, 0) != 0; }, std::chrono::seconds(30)));
}

TEST_F(DaemonProcess, MissingSettingsFileGivesTheDefaults) {
  start_and_settle();
  const std::string log = d.debug_log();
  for (const char* line :
       {" - using /var/config/cloud/vantord.ini", " cloudserver=\n", " loglevel=1\n", " brisvane_service=off\n",
        " check_signature=1\n", " conn_timeout=15\n", " checkcycle=43200\n", " api_server=" VT_DEFAULT_API_SERVER "\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(DaemonProcess, ShortCheckcycleBecomes600) {
  d.write_settings("[Config]\nloglevel=3\n[Update]\ncheckcycle=100\n");
  start_and_settle();
  const std::string log = d.debug_log();
  EXPECT_NE(log.find(" checkcycle minimum 600 seconds"), std::string::npos) << log;
  EXPECT_NE(log.find(" checkcycle=600\n"), std::string::npos) << log;
}

TEST_F(DaemonProcess, PathGetsVarRunAppended) {
  start_and_settle({"PATH=/bin:/usr/bin"});
  EXPECT_NE(d.debug_log().find("set env PATH to /bin:/usr/bin:/var/run"), std::string::npos) << d.debug_log();
  EXPECT_NE(d.debug_log().find("set env LD_LIBRARY_PATH to /var/lib"), std::string::npos) << d.debug_log();
}

// The run mode decides the thread set: the Parameter Service always, the upgrade thread unless
// the mode is "ums" or "disable". Modes are tested by prefix; anything else runs as "off".
TEST_F(DaemonProcess, RunModeSelectsTheThreads) {
  const struct {
    const char* cloudserver;
    bool upgrade_thread;
    bool disabled_line;
  } cases[] = {{"on", true, false},      {"onion", true, false}, {"ums", false, false},
               {"disable", false, true}, {"x", true, false},     {"", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cloudserver);
    DaemonRoot r;
    r.write_settings(std::string("[Config]\ncloudserver=") + c.cloudserver + "\n");
    r.start();
    ASSERT_TRUE(wait_until([&] { return has_thread(r.pid(), "param_id"); }, std::chrono::seconds(10)));
    // The upgrade thread is named before the Parameter Service thread: once param_id shows, the
    // thread set is complete.
    EXPECT_EQ(has_thread(r.pid(), "upgrade_run"), c.upgrade_thread);
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_EQ(r.error_log().find("cloud service is disabled, enter disabled mode") != std::string::npos,
              c.disabled_line);
  }
}

}  // namespace
