// SPDX-License-Identifier: MIT
// The Parameter Service thread in this process with its real socket: the agents' keep-alive
// texts move the keep-alive time, and the idle duties restart a cloud agent whose keep-alives
// stopped more than 360 seconds ago (the test moves the last keep-alive back in time), a hung
// one as a dead one.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <string>

#include "agents/fake_agents.h"
#include "param_client.h"
#include "peers.h"
#include "vantord/core/clock.h"
#include "vantord/core/daemon_context.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/device/appsmgr/appsmgr.h"
#include "vantord/device/appsmgr/process_table.h"
#include "vantord/param/param_service.h"
#include "vantord/param/param_state.h"
#include "vantord/test_support.h"
#include "vantord/upgrade/version_list.h"

namespace {

TEST(ParamThread, KeepalivesAndAgentRestart) {
  VT_REQUIRE_NETNS();
  VT_REQUIRE_FAKE_AGENTS();
  TempRoot root;
  root.make_daemon_tree();
  log_to_files_under(root.path());
  setenv("VANTORD_ROOT", root.path().c_str(), 1);
  install_fake_agent(root, "nimbard");
  settings_set(&DaemonSettings::cloudserver, "on");
  settings_set(&DaemonSettings::api_server, "");  // the idle duties' cloud events end at once
  g_agent_keep_supported.store(1);

  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, param_id, &g_ctx.stop_flag), 0);
  pthread_detach(t);
  ASSERT_TRUE(wait_file_contains(paths().debug_log, "vantord thread start - fd="));

  // "keepnimbard" sets the agent's keep-alive time to now, without a reply.
  g_param_state.agent_keepalive_time.store(0);
  ParamClient client;
  ASSERT_EQ(client.send_raw("keepnimbard"), 0);
  EXPECT_TRUE(agent_wait_until([] { return g_param_state.agent_keepalive_time.load() >= monotonic_seconds() - 5; },
                               std::chrono::seconds(5)));

  // A hung agent: its socket bound and full, nothing read. The status query does not wait on it.
  install_fake_agent(root, "nimbard", "hang=1\n");
  app_action("nimbard", "restart");
  ASSERT_TRUE(agent_wait_until([&] { return file_exists(root.at("/var/run/nimbard.hung")); }, std::chrono::seconds(5)));
  ParamCallOptions opt;
  opt.expect = 1;
  std::vector<ParamReply> replies;
  ASSERT_EQ(client.call("method=gw.config.get&id=80000", opt, &replies, nullptr), 0);
  EXPECT_NE(replies[0].text.find(R"("id80001":"fail")"), std::string::npos) << replies[0].text;

  // 361 seconds without keep-alive in mode "on": the next run of the idle duties (at most 30 s
  // away) restarts the agent, hung as it is.
  g_param_state.agent_keepalive_time.store(monotonic_seconds() - 361);
  EXPECT_TRUE(
      agent_wait_until([&] { return fake_agent_starts(root, "nimbard").size() == 2; }, std::chrono::seconds(45)));
  EXPECT_TRUE(
      wait_file_contains(paths().debug_log, " nimbard is not running, start nimbard since cloudserver on or ums"));
  kill_program("nimbard");
}

}  // namespace
