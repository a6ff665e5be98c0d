// SPDX-License-Identifier: MIT
// The daemon's side of the agent socket: the status query and the installed-version list, against
// a socket of the test and against the stand-in agent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "agents/fake_agents.h"
#include "vantord/core/paths.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/agent_channel.h"
#include "vantord/device/agent_message.h"
#include "vantord/device/appsmgr/process_table.h"
#include "vantord/device/appsmgr/spawn.h"
#include "vantord/device/control_socket.h"
#include "vantord/device/unix_socket.h"
#include "vantord/test_support.h"

namespace {

// Builds a message with the type in bytes 0 to 3 and the status in bytes 4 to 7, both
// little-endian, and zeros after them. For example, type 0x1000 with status 2 starts 00 10 00 00
// 02 00 00 00. A size below 8 leaves the status out, and one below 4 the type too.
std::string datagram(uint32_t type, uint32_t status, size_t size) {
  std::string d(size, '\0');
  if (size >= 4) byte_order::store_le32(reinterpret_cast<unsigned char*>(d.data()), type);
  if (size >= 8) byte_order::store_le32(reinterpret_cast<unsigned char*>(d.data()) + 4, status);
  return d;
}

class AgentChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    use_daemon_root(root, 5);
    settings_set(&DaemonSettings::cloudserver, "on");
    ASSERT_GE(control_socket_open(), 0);
  }
  void TearDown() override {
    kill_program("nimbard");
    close(g_ctl_socket);
    g_ctl_socket = -1;
    zd_log_set_output(LOG_NONE);
  }
  std::string status() {
    char result[kAgentStatusSize];
    return getNimbardStats(result);
  }
  std::string error_log() const { return read_file(root.at("/var/log/plugin_err.log")); }
  TempRoot root;
};

TEST_F(AgentChannel, StatusWordsFromTheAgentSocket) {
  int agent = bindUnixSocket(paths().nimbard_ctl.c_str());
  // A second socket at another path, used to send replies that do not come from the agent's
  // address.
  int rogue = bindUnixSocket(root.at("/tmp/rogue").c_str());
  ASSERT_GE(agent, 0);
  const struct {
    uint32_t status;
    const char* text;
  } cases[] = {{0, "ok"}, {2, "connecting"}, {1, "fail"}, {0x1000, "fail"}};
  for (const auto& c : cases) {
    std::string request;
    // status() blocks while it waits for the reply, so the agent's part runs in a thread of its
    // own.
    std::thread peer([&] {
      // The wait is limited to 5 seconds. If no request comes, the thread ends, join() returns and
      // the empty request fails the comparison below.
      pollfd p{agent, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return;
      char buf[64];
      char from[kUnixPathBuf];
      ssize_t n = recvUnixSocket(agent, buf, sizeof buf, from);
      request.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
      // Only an answer of at least 8 bytes from the agent's own socket counts.
      const std::string wrong = datagram(0x1000, c.status == 0 ? 2 : 0, 20);
      // The stranger's reply has full length but a different status, 2 when the right one is 0 and
      // 0 otherwise. If it were accepted, the word would be "connecting" or "ok" instead of the
      // expected one.
      sendUnixSocket(rogue, from, wrong.data(), wrong.size());
      // Sent from the right socket but one byte short of the 8 that type and status need.
      sendUnixSocket(agent, from, "\0\x10\0\0\0\0\0", 7);
      const std::string right = datagram(0x1000, c.status, 20);
      sendUnixSocket(agent, from, right.data(), right.size());
    });
    EXPECT_EQ(status(), c.text) << c.status;
    // request is written by the thread, so it may be read only after the join.
    peer.join();
    EXPECT_EQ(request, datagram(AGENT_MSG_STATUS, 0, 40));
    EXPECT_FALSE(file_exists(paths().status_socket)) << "the reply socket is removed after the query";
  }
  close(rogue);
  close(agent);
}

TEST_F(AgentChannel, ModesOffAndDisableDoNotAsk) {
  int agent = bindUnixSocket(paths().nimbard_ctl.c_str());
  for (const char* mode : {"off", "disable"}) {
    settings_set(&DaemonSettings::cloudserver, mode);
    EXPECT_EQ(status(), "fail") << mode;
    char buf[64];
    // status() has returned by now, so a request would already be queued. The non-blocking receive
    // fails when nothing is there.
    EXPECT_LT(recv(agent, buf, sizeof buf, MSG_DONTWAIT), 0) << mode << ": the agent was asked";
  }
  close(agent);
}

TEST_F(AgentChannel, AbsentAgentFailsAtOnce) {
  EXPECT_EQ(status(), "fail");
  EXPECT_NE(error_log().find("sendUnixSocketsocket return -1"), std::string::npos) << error_log();
}

TEST_F(AgentChannel, VersionListMessage) {
  int agent = bindUnixSocket(paths().nimbard_ctl.c_str());
  ASSERT_GE(agent, 0);
  const std::string json = R"([{"app_name":"vantord","version":"1.2.10"}])";
  // The second text has exactly the largest length allowed; one character more is refused further
  // down.
  for (const std::string& text : {json, std::string(kAgentTextMax, 'v')}) {
    ASSERT_EQ(sendToNimbard(text.c_str()), 0);
    char buf[2048];
    char from[kUnixPathBuf];
    ssize_t n = recvUnixSocket(agent, buf, sizeof buf, from);
    // The datagram is the header followed by the text without a terminator, so the text length
    // follows from the size received.
    ASSERT_EQ(n, static_cast<ssize_t>(kAgentHeaderSize + text.size()));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), datagram(AGENT_MSG_VERSIONS, 0, kAgentHeaderSize) + text);
    EXPECT_EQ(std::string(from), paths().ctl_socket) << "sent from the control socket";
  }
  EXPECT_EQ(sendToNimbard(std::string(kAgentTextMax + 1, 'v').c_str()), -1);
  char buf[8];
  EXPECT_LT(recv(agent, buf, sizeof buf, MSG_DONTWAIT), 0) << "a text over the limit is not sent";
  EXPECT_NE(error_log().find("bug: message is too long, cann't send to nimbard"), std::string::npos);
  close(agent);
  // Closing a Unix socket leaves its name in the file system. Removing that too makes this the
  // case of an agent that is not there.
  unlink(paths().nimbard_ctl.c_str());
  EXPECT_EQ(sendToNimbard("[]"), -1);
  EXPECT_NE(error_log().find("send message [] to nimbard fail"), std::string::npos);
}

// An agent that binds its socket and reads nothing: once its queue is full every message to it is
// dropped and counted, the status query answers "fail" without waiting on it, and no caller is
// held up. (Should a send wait, a drain of the agent's queue after 10 s frees it, and the test
// fails on its counts.)
TEST_F(AgentChannel, AgentThatReadsNothing) {
  int agent = bindUnixSocket(paths().nimbard_ctl.c_str());
  ASSERT_GE(agent, 0);
  std::atomic<bool> done{false};
  std::thread drain([&] {
    for (int ms = 0; !done.load(); ++ms) {
      char buf[2048];
      if (ms >= 10000)
        while (recv(agent, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const uint64_t drops_before = unix_send_drops();
  int failed = 0;
  for (int i = 0; i < 40; ++i) failed += sendToNimbard("[]") == -1 ? 1 : 0;
  const std::string state = status();
  done.store(true);
  drain.join();
  EXPECT_GE(failed, 20);
  EXPECT_EQ(state, "fail");
  EXPECT_EQ(unix_send_drops() - drops_before, static_cast<uint64_t>(failed) + 1);
  EXPECT_NE(error_log().find("dropped: its queue is full"), std::string::npos) << error_log();
  close(agent);
}

TEST_F(AgentChannel, StandInAgentAnswersAndRecords) {
  VT_REQUIRE_FAKE_AGENTS();
  install_fake_agent(root, "nimbard", "status=2\n");
  ASSERT_EQ(spawn_detached(program_path("nimbard"), {}), 0);
  // spawn_detached does not wait for the agent to bind its socket, and a query sent before that
  // would fail.
  ASSERT_TRUE(agent_wait_until([&] { return file_exists(paths().nimbard_ctl); }, std::chrono::seconds(10)));
  EXPECT_EQ(status(), "connecting");
  root.write("/var/run/nimbard.fake", "status=0\n");
  EXPECT_EQ(status(), "ok");
  ASSERT_EQ(sendToNimbard(R"([{"app_name":"nimbard"}])"), 0);
  ASSERT_EQ(sendToNimbard("[]"), 0);
  const std::string received = root.at("/var/run/nimbard.received");
  // A successful send only means the datagram was queued. The agent records it later, so the test
  // waits for both lines.
  ASSERT_TRUE(agent_wait_until([&] { return read_lines(received).size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(read_lines(received)[0], R"([{"app_name":"nimbard"}])");
  root.write("/var/run/nimbard.fake", "status=silent\n");
  EXPECT_EQ(status(), "fail") << "no answer within the wait";
}

// The standard output of `exe --version`.
std::string version_output(const std::string& exe) {
  int out[2];
  if (pipe(out) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    // execl returns only if it fails. The child then exits without output, and the caller gets an
    // empty string.
    execl(exe.c_str(), exe.c_str(), "--version", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The read loop ends at end of file, which comes only once each copy of the write end is closed,
  // including this one.
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

TEST_F(AgentChannel, StandInVersionLines) {
  VT_REQUIRE_FAKE_AGENTS();
  install_fake_agent(root, "nimbard", "version=1.0.24\n");
  EXPECT_EQ(version_output(program_path("nimbard")), "nimbard version 1.0.24\n");
  install_fake_agent(root, "keldrin", "keep=1\n");
  EXPECT_NE(version_output(program_path("keldrin")).find("enable"), std::string::npos);
  install_fake_agent(root, "keldrin", "keep=0\n");
  EXPECT_EQ(version_output(program_path("keldrin")).find("enable"), std::string::npos);
}

TEST_F(AgentChannel, StandInAgentsSendKeepAlives) {
  VT_REQUIRE_NETNS();
  VT_REQUIRE_FAKE_AGENTS();
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(6907);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const char* name : {"nimbard", "keldrin"}) {
    install_fake_agent(root, name, "keepalive_ms=50\n");
    ASSERT_EQ(spawn_detached(program_path(name), {}), 0);
    const std::string want = std::string("keep") + name;
    int seen = 0;
    // Looks at up to 100 datagrams for two matching ones and passes over others, such as a late
    // one from the agent tested before.
    for (int i = 0; i < 100 && seen < 2; ++i) {
      pollfd p{udp, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << name << ": no keep-alive";
      char buf[64] = {};
      // Reading one byte less than the zeroed buffer holds keeps the text terminated for the
      // comparison.
      ssize_t n = recv(udp, buf, sizeof buf - 1, 0);
      if (n > 0 && want == buf) ++seen;
    }
    EXPECT_EQ(seen, 2) << name;
    // TearDown stops only nimbard, so keldrin has to be ended here.
    kill_program(name);
  }
  close(udp);
}

}  // namespace
