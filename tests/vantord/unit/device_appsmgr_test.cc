// SPDX-License-Identifier: MIT
// appsmgr with the stand-in programs: start, restart and stop; refused app texts; programs of
// the same name elsewhere; what a started program inherits.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agents/fake_agents.h"
#include "vantord/core/paths.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/device/appsmgr/process_table.h"
#include "vantord/device/appsmgr/spawn.h"
#include "vantord/test_support.h"

namespace {

// A value from /proc/PID/status ("PPid", ...).
std::string proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 2);
  return "";
}

// The targets of the descriptors of a process.
std::vector<std::string> proc_fds(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char target[512];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) out.emplace_back(target, static_cast<size_t>(n));
  }
  closedir(d);
  return out;
}

// The processes that have `word` as one of their first three command-line words: how the
// stand-ins started through ROOT/var/run/NAME are counted without the code under test.
std::vector<pid_t> started_as(const std::string& word) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string cmd = read_file(std::string("/proc/") + e->d_name + "/cmdline");
    size_t pos = 0;
    for (int i = 0; i < 3 && pos < cmd.size(); ++i) {
      size_t end = cmd.find('\0', pos);
      if (end == std::string::npos) end = cmd.size();
      if (cmd.compare(pos, end - pos, word) == 0) {
        out.push_back(pid);
        break;
      }
      pos = end + 1;
    }
  }
  closedir(d);
  return out;
}

class AppsMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    use_daemon_root(root, 4);
    install_fake_agent(root, "nimbard");
    install_fake_agent(root, "keldrin");
  }
  void TearDown() override {
    paths_init(root.path().c_str());
    kill_program("nimbard");
    kill_program("keldrin");
    unsetenv("VANTORD_ROOT");
    zd_log_set_output(LOG_NONE);
  }
  // Starts `name` from this root directly and waits until it runs.
  pid_t start_directly(const std::string& name) {
    size_t before = fake_agent_starts(root, name).size();
    EXPECT_EQ(spawn_detached(program_path(name), {}), 0);
    EXPECT_TRUE(
        agent_wait_until([&] { return fake_agent_starts(root, name).size() > before; }, std::chrono::seconds(10)));
    std::vector<pid_t> pids = find_program(name);
    return pids.empty() ? -1 : pids.back();
  }
  std::string debug_log() const { return read_file(root.at("/var/log/plugin_debug.log")); }
  TempRoot root;
};

TEST_F(AppsMgr, RestartReplacesEveryRunningCopyAndPassesTheArguments) {
  VT_REQUIRE_FAKE_AGENTS();
  const pid_t first = start_directly("nimbard");
  const pid_t second = start_directly("nimbard");
  ASSERT_GT(first, 0);
  ASSERT_EQ(find_program("nimbard").size(), 2u);
  ASSERT_EQ(app_action("nimbard --ums", "restart"), 0);
  ASSERT_TRUE(
      agent_wait_until([&] { return fake_agent_starts(root, "nimbard").size() == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(fake_agent_starts(root, "nimbard").back(), "--ums");
  std::vector<pid_t> now = find_program("nimbard");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first);
  EXPECT_NE(now[0], second);
  EXPECT_NE(debug_log().find("nimbard --ums will do action restart"), std::string::npos);
}

TEST_F(AppsMgr, StopKillsAndNotRunningIsFine) {
  VT_REQUIRE_FAKE_AGENTS();
  start_directly("keldrin");
  EXPECT_EQ(app_action("keldrin", "stop"), 0);
  EXPECT_TRUE(find_program("keldrin").empty());
  EXPECT_EQ(app_action("keldrin", "stop"), 0) << "not running";
  EXPECT_EQ(fake_agent_starts(root, "keldrin").size(), 1u);
}

TEST_F(AppsMgr, RefusedAppTextsTouchNothing) {
  // Where the stand-ins run, one of them shows that nothing was killed.
  const pid_t running = can_run_fake_agents() ? start_directly("nimbard") : -1;
  const struct {
    const char* app;
    const char* action;
  } cases[] = {{"nimbard", ""}, {"nimbard", nullptr}, {nullptr, "stop"},     {"", "stop"},
               {"   ", "stop"}, {"nim/bard", "stop"}, {"nimbard;x", "stop"}, {"../run/nimbard", "stop"}};
  for (const auto& c : cases) {
    EXPECT_EQ(app_action(c.app, c.action), -1) << (c.app ? c.app : "(null)") << "/" << (c.action ? c.action : "(null)");
  }
  EXPECT_EQ(app_action("nimbard", "status"), 0) << "an unknown action does nothing";
  if (running > 0) {
    EXPECT_EQ(find_program("nimbard"), std::vector<pid_t>{running});
  }
  EXPECT_NE(debug_log().find("please check  app(nim/bard) or action(stop), exit!"), std::string::npos);
  EXPECT_NE(debug_log().find("please check  app(nimbard) or action(), exit!"), std::string::npos);
}

TEST_F(AppsMgr, ProgramsOfTheSameNameElsewhereSurvive) {
  VT_REQUIRE_FAKE_AGENTS();
  // The same program in another root.
  TempRoot other;
  install_fake_agent(other, "nimbard");
  paths_init(other.path().c_str());
  setenv("VANTORD_ROOT", other.path().c_str(), 1);
  ASSERT_EQ(spawn_detached(program_path("nimbard"), {}), 0);
  ASSERT_TRUE(agent_wait_until([&] { return !fake_agent_starts(other, "nimbard").empty(); }, std::chrono::seconds(10)));
  const std::vector<pid_t> other_root = find_program("nimbard");
  ASSERT_EQ(other_root.size(), 1u);

  // A program named nimbard in another directory of this root (a child of the test).
  TempRoot alt;
  make_dirs(alt.at("/var/run"));
  make_dirs(root.at("/tmp/bin"));
  std::filesystem::copy_file(VT_FAKE_NIMBARD, root.at("/tmp/bin/nimbard"));
  const pid_t other_dir = fork();
  if (other_dir == 0) {
    setenv("VANTORD_ROOT", alt.path().c_str(), 1);
    const std::string exe = root.at("/tmp/bin/nimbard");
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(agent_wait_until([&] { return !fake_agent_starts(alt, "nimbard").empty(); }, std::chrono::seconds(10)));

  paths_init(root.path().c_str());
  setenv("VANTORD_ROOT", root.path().c_str(), 1);
  start_directly("nimbard");
  EXPECT_EQ(app_action("nimbard", "stop"), 0);
  EXPECT_TRUE(find_program("nimbard").empty());
  EXPECT_EQ(kill(other_root[0], 0), 0) << "the other root's nimbard was killed";
  EXPECT_EQ(kill(other_dir, 0), 0) << "the nimbard of another directory was killed";

  kill(other_dir, SIGKILL);
  waitpid(other_dir, nullptr, 0);
  paths_init(other.path().c_str());
  EXPECT_EQ(kill_program("nimbard"), 1);
}

TEST_F(AppsMgr, StartedProgramInheritsTheEnvironmentButNoDescriptorsAndIsNoChild) {
  VT_REQUIRE_FAKE_AGENTS();
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);  // not close-on-exec: would reach the child if nothing closed it
  struct stat st;
  fstat(leak[0], &st);
  const std::string pipe_name = "pipe:[" + std::to_string(st.st_ino) + "]";
  setenv("VT_APPSMGR_MARK", "inherited", 1);
  ASSERT_EQ(app_action("keldrin", "restart"), 0);
  std::vector<pid_t> pids = find_program("keldrin");
  ASSERT_EQ(pids.size(), 1u);
  for (const auto& fd : proc_fds(pids[0])) EXPECT_NE(fd, pipe_name);
  EXPECT_NE(proc_status(pids[0], "PPid"), std::to_string(getpid()));
  EXPECT_NE(read_file("/proc/" + std::to_string(pids[0]) + "/environ").find("VT_APPSMGR_MARK=inherited"),
            std::string::npos);
  EXPECT_EQ(proc_status(pids[0], "SigBlk"), "0000000000000000");
  close(leak[0]);
  close(leak[1]);
  unsetenv("VT_APPSMGR_MARK");
}

TEST_F(AppsMgr, ReplacedExecutableStillFindsTheRunningProgram) {
  VT_REQUIRE_FAKE_AGENTS();
  const pid_t running = start_directly("nimbard");
  install_fake_agent(root, "nimbard");  // renamed over: the running one's executable is now deleted
  if (running > 0) {
    EXPECT_EQ(find_program("nimbard"), std::vector<pid_t>{running});
  }
}

// A program installed as a link or as a script (run by its interpreter directly or through env) is
// found, restarted to one copy and stopped; a run of the link's target started directly and a copy
// of the script elsewhere are not touched.
TEST_F(AppsMgr, LinkedAndScriptProgramsAreStoppedAndRestarted) {
  VT_REQUIRE_FAKE_AGENTS();
  // Waits in the shell itself (opening a pipe nobody writes), so that no forked copy of it
  // shows up beside it.
  const std::string script_body =
      "echo \"$*\" >> \"$VANTORD_ROOT/var/run/keldrin.starts\"\nread x < \"$VANTORD_ROOT/var/run/keldrin.hold\"\n";
  struct Case {
    const char* kind;
    std::string text;  // the script; "" installs a link to a copy of the stand-in
  };
  std::vector<Case> cases = {
      {"link", ""},
      {"script", "#!/bin/sh\n" + script_body},
      {"script with an interpreter argument", "#!/bin/sh -e\n" + script_body},
      {"script through env", "#!/usr/bin/env sh\n" + script_body},
  };
  // A line of several words after env needs its -S (GNU's; BusyBox's env has none).
  if (std::system("/usr/bin/env -S true >/dev/null 2>&1") == 0)
    cases.push_back({"script through env with assignments and options",
                     "#!/usr/bin/env -S -u VT_UNSET PATH=/bin:/usr/bin sh -e\n" + script_body});
  const std::string exe = program_path("keldrin");
  const std::string real = root.at("/opt/keldrin.real");
  make_dirs(root.at("/opt"));
  ASSERT_EQ(mkfifo(root.at("/var/run/keldrin.hold").c_str(), 0600), 0);
  make_dirs(root.at("/tmp/bin"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    unlink(exe.c_str());
    unlink(root.at("/var/run/keldrin.starts").c_str());
    std::filesystem::remove(real);
    if (c.text.empty()) {
      std::filesystem::copy_file(VT_FAKE_KELDRIN, real);
      ASSERT_EQ(symlink(real.c_str(), exe.c_str()), 0);
    } else {
      write_file(exe, c.text, 0755);
    }
    // The same program reached another way: the target itself, or the script from elsewhere.
    const std::string elsewhere = c.text.empty() ? real : root.at("/tmp/bin/keldrin");
    if (!c.text.empty()) write_file(elsewhere, c.text, 0755);
    const pid_t bystander = fork();
    if (bystander == 0) {
      execl(elsewhere.c_str(), elsewhere.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(
        agent_wait_until([&] { return fake_agent_starts(root, "keldrin").size() == 1; }, std::chrono::seconds(10)));

    start_directly("keldrin");
    start_directly("keldrin");
    ASSERT_EQ(started_as(exe).size(), 2u);
    EXPECT_EQ(find_program("keldrin").size(), 2u);
    ASSERT_EQ(app_action("keldrin", "restart"), 0);
    ASSERT_TRUE(
        agent_wait_until([&] { return fake_agent_starts(root, "keldrin").size() == 4; }, std::chrono::seconds(10)));
    EXPECT_TRUE(agent_wait_until([&] { return started_as(exe).size() == 1; }, std::chrono::seconds(5)))
        << "restart leaves one: " << started_as(exe).size();
    EXPECT_EQ(find_program("keldrin"), started_as(exe));
    ASSERT_EQ(app_action("keldrin", "stop"), 0);
    EXPECT_TRUE(agent_wait_until([&] { return started_as(exe).empty(); }, std::chrono::seconds(5)))
        << "stop leaves none: " << started_as(exe).size();
    EXPECT_EQ(kill(bystander, 0), 0) << "the program reached another way was killed";
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
  }
}

}  // namespace
