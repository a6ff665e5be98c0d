// SPDX-License-Identifier: MIT
// The local version list: loading the file, the running versions from the stand-in agents,
// and the published forms (environment, versions file, list file, the agent's 0x3000 text).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "agents/fake_agents.h"
#include "peers.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/device/control_socket.h"
#include "vantord/upgrade/app_info.h"
#include "vantord/upgrade/version_list.h"

namespace {

class VersionListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.make_daemon_tree();
    log_to_files_under(root_.path());
    setenv("VANTORD_ROOT", root_.path().c_str(), 1);
    app_list_clear();
    settings_set(&DaemonSettings::version, "1.2.10");
    g_agent_keep_supported.store(0);
    g_safety_keep_supported.store(0);
  }
  void TearDown() override {
    app_list_clear();
    if (g_ctl_socket >= 0) close(g_ctl_socket);
    g_ctl_socket = -1;
  }
  void write_list(const std::string& text) { root_.write("/var/config/cloud/cloud_plugin_version.json", text); }
  std::vector<std::string> names_and_versions() {
    std::vector<std::string> out;
    AppInfo* head = app_list_head();
    for (AppInfo* r = head->next; r != head; r = r->next)
      out.push_back(r->app_name.value_or("-") + "=" + r->version.value_or("-"));
    return out;
  }
  TempRoot root_;
};

TEST_F(VersionListTest, LoadCases) {
  const struct {
    const char* file;  // nullptr: no file
    int want;
    std::vector<std::string> list;
  } cases[] = {
      {nullptr, 1000, {}},
      {"not json", 1000, {}},
      {R"({"app_name":"a"})", 1002, {}},
      {"[]", 1003, {}},
      {R"([null,5,{"app_name":"a","version":"1.0","to_version":"2.0"},{"app_name":"b"},{"version":"3"}])",
       0,
       {"a=2.0", "b=-", "-=3"}},
  };
  for (const auto& c : cases) {
    app_list_clear();
    unlink(paths().version_list.c_str());
    if (c.file) write_list(c.file);
    EXPECT_EQ(loadLocalVersion(), c.want) << (c.file ? c.file : "(none)");
    EXPECT_EQ(names_and_versions(), c.list) << (c.file ? c.file : "(none)");
  }
  EXPECT_NE(read_file(root_.at("/var/log/plugin_err.log")).find("parse local app info error"), std::string::npos);
}

TEST_F(VersionListTest, RunningVersionsFromTheAgents) {
  VT_REQUIRE_FAKE_AGENTS();
  const struct {
    const char* agent_version;  // nullptr: no agent installed
    const char* keldrin_keep;
    uint8_t agent_keep, safety_keep;
    std::vector<std::string> list;
  } cases[] = {
      {"1.0.25", "1", 1, 1, {"ferncore=1.0", "vantord=1.2.10", "nimbard=1.0.25"}},
      {"1.0.24", "0", 0, 0, {"ferncore=1.0", "vantord=1.2.10", "nimbard=1.0.24"}},
      {nullptr, "1", 0, 1, {"ferncore=1.0", "vantord=1.2.10"}},
  };
  for (const auto& c : cases) {
    app_list_clear();
    g_agent_keep_supported.store(0);
    g_safety_keep_supported.store(0);
    unlink(root_.at("/var/run/nimbard").c_str());
    if (c.agent_version) install_fake_agent(root_, "nimbard", std::string("version=") + c.agent_version + "\n");
    install_fake_agent(root_, "keldrin", std::string("keep=") + c.keldrin_keep + "\n");
    write_list(R"([{"app_name":"ferncore","version":"1.0"},{"app_name":"vantord","version":"0.9"}])");
    ASSERT_EQ(loadLocalVersion(), 0);
    dumpLocalVersion();
    const char* v = c.agent_version ? c.agent_version : "none";
    EXPECT_EQ(names_and_versions(), c.list) << v;
    EXPECT_EQ(g_agent_keep_supported.load(), c.agent_keep) << v;
    EXPECT_EQ(g_safety_keep_supported.load(), c.safety_keep) << v;
  }
  // The last case published: environment and versions file.
  EXPECT_STREQ(getenv("cloud_version"),
               R"([{"app_name":"ferncore","version":"1.0"},{"app_name":"vantord","version":"1.2.10"}])");
  EXPECT_EQ(read_file(root_.at("/var/log/versions/cloud")), "ferncore:1.0\nvantord:1.2.10\n");
}

// A power cut after an install put the plug-in in place but before the list file was written: at
// the next start the file is brought to the running versions; a file that agrees stays as it is.
TEST_F(VersionListTest, ListFileFollowsTheRunningVersionsAtStart) {
  VT_REQUIRE_FAKE_AGENTS();
  install_fake_agent(root_, "nimbard", "version=1.1.0\n");
  install_fake_agent(root_, "keldrin", "keep=0\n");
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {R"([{"app_name":"vantord","version":"1.2.10"},{"app_name":"nimbard","version_name":"nimbard-1.0.25.tgz","version":"1.0.25"}])",
       R"([{"app_name":"vantord","version":"1.2.10"},{"app_name":"nimbard","version_name":"nimbard-1.0.25.tgz","version":"1.1.0"}])"},
      {R"([ {"app_name":"vantord","version":"1.2.10"}, {"app_name":"nimbard","version":"1.1.0"} ])",
       R"([ {"app_name":"vantord","version":"1.2.10"}, {"app_name":"nimbard","version":"1.1.0"} ])"},
  };
  for (const auto& c : cases) {
    app_list_clear();
    write_list(c.file);
    ASSERT_EQ(loadLocalVersion(), 0);
    dumpLocalVersion();
    EXPECT_EQ(read_file(paths().version_list), c.want);
  }
}

TEST_F(VersionListTest, AgentVersionTextIsCutAndTrimmed) {
  VT_REQUIRE_FAKE_AGENTS();
  install_fake_agent(root_, "nimbard", "version=1.0.25.1234567890123\n");
  EXPECT_EQ(getNimbardVersion(), "1.0.25.12345678");  // at most 15 characters
  install_fake_agent(root_, "nimbard", "version=2.0\n");
  EXPECT_EQ(getNimbardVersion(), "2.0");
}

TEST_F(VersionListTest, EmptyListStillGetsTheDaemonsRecord) {
  write_list("[]");
  EXPECT_EQ(loadLocalVersion(), 1003);
  dumpLocalVersion();
  EXPECT_EQ(names_and_versions(), std::vector<std::string>{"vantord=1.2.10"});
}

TEST_F(VersionListTest, ListFileAndAgentMessage) {
  VT_REQUIRE_NETNS();  // the running stand-in agent
  VT_REQUIRE_FAKE_AGENTS();
  install_fake_agent(root_, "nimbard", "version=1.0.25\n");
  ASSERT_GE(control_socket_open(), 0);
  PeerProcess agent;
  ASSERT_TRUE(agent.start({root_.at("/var/run/nimbard")}));
  ASSERT_TRUE(agent_wait_until([&] { return file_exists(root_.at("/var/run/nimbard_ctl")); }, std::chrono::seconds(5)));
  write_list(
      R"([{"app_name":"ferncore","version_name":"f-1.0.tgz","version":"1.0","rel_info":"first"},{"app_name":""}])");
  ASSERT_EQ(loadLocalVersion(), 0);
  addVersionToLocal("vantord", "1.2.10");
  ASSERT_EQ(dumpVersionToFile(), 0);
  EXPECT_EQ(read_file(paths().version_list),
            R"([{"app_name":"ferncore","version_name":"f-1.0.tgz","version":"1.0","rel_info":"first"},)"
            R"({"app_name":"vantord","version":"1.2.10"}])");
  const std::string sent = R"([{"app_name":"ferncore","version":"1.0"},{"app_name":"vantord","version":"1.2.10"}])";
  ASSERT_TRUE(wait_file_contains(root_.at("/var/run/nimbard.received"), sent, 5000));
}

}  // namespace
