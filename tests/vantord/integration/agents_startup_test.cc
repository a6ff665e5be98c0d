// SPDX-License-Identifier: MIT
// The daemon started in a temporary root with the stand-in agents: who is started or stopped at
// start-up in each run mode, and the pinned hosts lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agents/fake_agents.h"
#include "vantord/core/paths.h"
#include "vantord/device/appsmgr/process_table.h"
#include "vantord/integration/daemon_harness.h"

namespace {

constexpr const char* kDeviceId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr const char* kPinnedLine = "10.7.7.7 api.pin.test api.pin.test";

// Settings of one run and what it should lead to. The vectors hold one entry per expected start:
// {} means no start, {""} one start whose entry is empty.
struct StartCase {
  const char* name;
  const char* cloudserver;
  bool device_id;
  std::vector<std::string> nimbard_starts;  // by the daemon
  std::vector<std::string> keldrin_starts;
  bool running_nimbard_survives;  // the copy that ran before the daemon started
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// StartCase.
void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name << ": cloudserver \"" << c.cloudserver << "\"" << (c.device_id ? "" : ", no device id");
}

// Each case runs with a nimbard already alive, so that the daemon's treatment of an earlier copy
// shows next to the starts it makes itself.
class AgentsAtStart : public ::testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override {
    VT_REQUIRE_NETNS();
    VT_REQUIRE_FAKE_AGENTS();
    install_fake_agent(d.root(), "nimbard");
    install_fake_agent(d.root(), "keldrin");
    // The file begins without a pinned line, so one that appears later is the daemon's work.
    d.root().write("/etc/hosts", "127.0.0.1 localhost\n");
  }
  void TearDown() override {
    paths_init(d.root().path().c_str());
    kill_program("nimbard");
    kill_program("keldrin");
    // The check matters: kill(-1, SIGKILL) would hit every process the test may signal.
    if (before > 0) {
      kill(before, SIGKILL);
      waitpid(before, nullptr, 0);
    }
  }
  void write_flash(bool with_id) {
    std::string image(2048, '\0');
    // The text is 46 characters, 10 for "device_id=" and 36 for the id, so replacing 46 bytes
    // keeps the image at 2048. Without an id it stays all zeros.
    if (with_id) image.replace(1024, 46, std::string("device_id=") + kDeviceId);
    d.root().write("/dev/rkflash0p4", image);
  }
  // A nimbard of this root that runs before the daemon starts (a child of the test).
  void start_nimbard_before() {
    // The strings are built before fork(), leaving the child only execve() and _exit() to call.
    const std::string exe = d.at("/var/run/nimbard");
    const std::string root = "VANTORD_ROOT=" + d.root().path();
    before = fork();
    if (before == 0) {
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      // The child's whole environment is this one variable.
      char* envp[] = {const_cast<char*>(root.c_str()), nullptr};
      execve(exe.c_str(), argv, envp);
      // _exit() keeps a child whose execve() failed from running the test program's exit handlers.
      _exit(127);
    }
    ASSERT_TRUE(
        agent_wait_until([&] { return fake_agent_starts(d.root(), "nimbard").size() == 1; }, std::chrono::seconds(10)));
    // Drops the record of this start once it has been seen, so that later counts hold the daemon's
    // starts only.
    std::remove(d.at("/var/run/nimbard.starts").c_str());
  }
  bool hosts_has_pinned_line() const {
    for (const auto& l : read_lines(d.at("/etc/hosts")))
      if (l == kPinnedLine) return true;
    return false;
  }
  DaemonRoot d;
  // -1 while there is no child left to kill and reap.
  pid_t before = -1;
};

// Flash image, settings and the earlier nimbard must all be in place before d.start(), since the
// decisions under test are made during start-up.
TEST_P(AgentsAtStart, RunModeDecidesWhoRuns) {
  const StartCase& c = GetParam();
  write_flash(c.device_id);
  d.write_settings(std::string("[Config]\ncloudserver=") + c.cloudserver + "\nuser_apiserver=api.pin.test|10.7.7.7\n");
  start_nimbard_before();
  d.start();
  // The pinned hosts line is the last step of start-up.
  ASSERT_TRUE(wait_until([&] { return hosts_has_pinned_line(); }, std::chrono::seconds(20))) << d.debug_log();
  // An agent may record its start a little after it was launched, so expected starts are waited
  // for. With none expected there is no count to wait for, and the comparison below runs at once.
  if (!c.nimbard_starts.empty()) {
    EXPECT_TRUE(wait_until([&] { return fake_agent_starts(d.root(), "nimbard").size() == c.nimbard_starts.size(); },
                           std::chrono::seconds(10)));
  }
  if (!c.keldrin_starts.empty()) {
    EXPECT_TRUE(wait_until([&] { return fake_agent_starts(d.root(), "keldrin").size() == c.keldrin_starts.size(); },
                           std::chrono::seconds(10)));
  }
  // Compares whole lists, so a surplus start or a wrong entry fails as well as a missing one.
  EXPECT_EQ(fake_agent_starts(d.root(), "nimbard"), c.nimbard_starts);
  EXPECT_EQ(fake_agent_starts(d.root(), "keldrin"), c.keldrin_starts);
  int status = 0;
  // With WNOHANG, waitpid() returns 0 while the earlier copy still runs and its pid once it has
  // ended.
  const bool reaped = waitpid(before, &status, WNOHANG) == before;
  EXPECT_EQ(!reaped, c.running_nimbard_survives);
  if (reaped) {
    // Only death by SIGKILL counts; a copy that ended by itself, such as with status 127, fails
    // here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The pid is free for reuse after reaping, so TearDown() must not signal it.
    before = -1;
  }
  if (!c.device_id) {
    // The spelling has to match the daemon's message letter for letter.
    EXPECT_NE(d.error_log().find("cann't get device id"), std::string::npos) << d.error_log();
  }
}

// With a device id the earlier nimbard is always replaced: "on", "onion" and "ums" start a new
// one, the other values start keldrin. Without an id nothing is started, and only "disable" still
// ends the earlier copy.
const StartCase kCases[] = {
    {"On", "on", true, {""}, {}, false},
    {"OnByPrefix", "onion", true, {""}, {}, false},
    {"Ums", "ums", true, {"--ums"}, {}, false},
    {"Off", "off", true, {}, {""}, false},
    {"OtherValueIsOff", "x", true, {}, {""}, false},
    {"Disable", "disable", true, {}, {""}, false},
    {"NoDeviceIdTouchesNothing", "on", false, {}, {}, true},
    {"NoDeviceIdDisableStillStopsNimbard", "disable", false, {}, {}, false},
};

// googletest needs case names that are unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, AgentsAtStart, ::testing::ValuesIn(kCases), CaseName<&StartCase::name>());

TEST(PinnedHostsAtStart, EachStartLeavesOneLine) {
  VT_REQUIRE_NETNS();
  DaemonRoot d;
  d.root().write("/etc/hosts", "127.0.0.1 localhost\n");
  d.write_settings("[Config]\nuser_apiserver=api.pin.test|10.7.7.7\nuser_sipserver=sip.pin.test|10.8.8.8\n");
  const std::vector<std::string> want = {"127.0.0.1 localhost", kPinnedLine, "10.8.8.8 sip.pin.test sip.pin.test"};
  // The second round starts with the lines the first one left, and must neither double nor drop
  // them.
  for (int start = 0; start < 2; ++start) {
    d.start();
    // In the second round this can already hold before the daemon has touched the file, so the
    // comparison after the loop, with the daemon gone, is the one that settles it.
    ASSERT_TRUE(wait_until([&] { return read_lines(d.at("/etc/hosts")) == want; }, std::chrono::seconds(20)))
        << read_file(d.at("/etc/hosts"));
    kill(d.pid(), SIGTERM);
    // Waits for the exit so that two daemons never share the root.
    ASSERT_NE(d.wait_exit(), -1);
  }
  EXPECT_EQ(read_lines(d.at("/etc/hosts")), want);
}

// What kills and power losses during changes leave: temporary copies beside the replaced files,
// and pinned lines of earlier addresses. A start removes the daemon's own copies (by their name
// pattern, nothing else) and leaves one line per pinned server; pinning to addresses that have
// lines of their own (the loopback, a LAN name) keeps those lines.
TEST(PinnedHostsAtStart, LeftoversOfKillsAreCleared) {
  VT_REQUIRE_NETNS();
  DaemonRoot d;
  d.root().write("/etc/hosts",
                 "127.0.0.1 localhost\n10.0.0.1 nas.lan\n10.9.9.9 sip.pin.test sip.pin.test\n"
                 "10.0.0.1 sip.pin.test sip.pin.test\n10.9.9.8 sip.pin.test sip.pin.test\n");
  d.write_settings("[Config]\nuser_apiserver=api.pin.test|127.0.0.1\nuser_sipserver=sip.pin.test|10.0.0.1\n");
  const std::vector<std::string> leftovers = {
      "/etc/.hosts.Ab12Cd", "/etc/.hosts.XXXXXX", "/var/config/cloud/.vantord.ini.q9Z0aB",
      "/var/config/cloud/.cloud_plugin_version.json.000000", "/tmp/web/.bvkkxqr.png.Xy34Zw"};
  const std::vector<std::string> others = {"/etc/.hosts.Ab12C",
                                           "/etc/.hosts.Ab12Cde",
                                           "/etc/x.hosts.Ab12Cd",
                                           "/etc/.hosts.Ab-2Cd",
                                           "/var/config/cloud/.vantord.ini.bak",
                                           "/var/config/cloud/.vantord_keys.ini.Ab12Cd"};
  for (const auto& f : leftovers) d.root().write(f, "old copy\n");
  for (const auto& f : others) d.root().write(f, "not ours\n");
  make_dirs(d.at("/etc/.hosts.DirDir"));  // only regular files are removed
  const std::vector<std::string> want = {"127.0.0.1 localhost", "10.0.0.1 nas.lan",
                                         "127.0.0.1 api.pin.test api.pin.test", "10.0.0.1 sip.pin.test sip.pin.test"};
  d.start();
  ASSERT_TRUE(wait_until([&] { return read_lines(d.at("/etc/hosts")) == want; }, std::chrono::seconds(20)))
      << read_file(d.at("/etc/hosts"));
  for (const auto& f : leftovers) EXPECT_FALSE(file_exists(d.at(f))) << f;
  for (const auto& f : others) EXPECT_TRUE(file_exists(d.at(f))) << f;
  EXPECT_TRUE(file_exists(d.at("/etc/.hosts.DirDir")));
}

}  // namespace
