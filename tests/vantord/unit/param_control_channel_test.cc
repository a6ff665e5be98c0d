// SPDX-License-Identifier: MIT
// The control socket: every message type with a real datagram, the answers, and the size and
// sender rules.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "vantord/core/paths.h"
#include "vantord/core/settings/key_signatures.h"
#include "vantord/core/settings/keys.h"
#include "vantord/core/settings/settings.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/agent_message.h"
#include "vantord/device/control_socket.h"
#include "vantord/device/unix_socket.h"
#include "vantord/param/control_channel.h"
#include "vantord/test_support.h"

namespace {

struct Answer {
  bool got = false;
  uint32_t type = 0;
  std::string bytes;  // the whole datagram
  std::string text() const { return bytes.size() > kAgentHeaderSize ? bytes.substr(kAgentHeaderSize) : ""; }
};

class ControlChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_init(root.path().c_str());
    root.make_daemon_tree();
    zd_log_set_output(LOG_NONE);
    ASSERT_GT(keys_load(demo_key_file().c_str()), 0);
    ASSERT_GE(control_socket_open(), 0);
    client = bindUnixSocket(root.at("/tmp/client").c_str());
    ASSERT_GE(client, 0);
  }
  void TearDown() override {
    close(client);
    close(g_ctl_socket);
    g_ctl_socket = -1;
  }
  // A request with the given type, text and header words 4..19 set to a recognisable pattern.
  static std::string request(uint32_t type, const std::string& text) {
    std::string d(kAgentHeaderSize, '\0');
    byte_order::store_le32(reinterpret_cast<unsigned char*>(d.data()), type);
    for (size_t i = 4; i < kAgentHeaderSize; ++i) d[i] = static_cast<char>(0xA0 + i);
    return d + text;
  }
  // Sends `datagram` from `fd` to the control socket and lets the daemon handle it.
  void deliver(const std::string& datagram, int fd = -1) {
    ASSERT_EQ(sendUnixSocket(fd < 0 ? client : fd, paths().ctl_socket.c_str(), datagram.data(), datagram.size()),
              static_cast<ssize_t>(datagram.size()));
    control_socket_service();
  }
  // The next answer waiting at `fd`, if any (the daemon has already handled the request).
  Answer answer(int fd = -1) {
    char buf[512];
    ssize_t n = recv(fd < 0 ? client : fd, buf, sizeof buf, MSG_DONTWAIT);
    Answer a;
    if (n < 0) return a;
    a.got = true;
    a.bytes.assign(buf, static_cast<size_t>(n));
    if (n >= 4) a.type = byte_order::load_le32(reinterpret_cast<unsigned char*>(buf));
    return a;
  }
  TempRoot root;
  int client = -1;
};

TEST_F(ControlChannel, SocketIsOnlyForTheOwner) {
  struct stat st;
  ASSERT_EQ(stat(paths().ctl_socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlChannel, DerivedIdentifierForTwelveCharacters) {
  char want[kUuidTextSize];
  ASSERT_EQ(derive_uuid("00a1b2c3d4e5", want), 0);
  const struct {
    std::string text;
    uint32_t type;
    std::string answer;
  } cases[] = {
      {"00a1b2c3d4e5", AGENT_MSG_ANSWER, want},
      {"00a1b2c3d4e", AGENT_MSG_DERIVE_ID, ""},
      {"00a1b2c3d4e5f", AGENT_MSG_DERIVE_ID, ""},
      {"", AGENT_MSG_DERIVE_ID, ""},
  };
  for (const auto& c : cases) {
    deliver(request(AGENT_MSG_DERIVE_ID, c.text));
    Answer a = answer();
    ASSERT_TRUE(a.got) << c.text;
    EXPECT_EQ(a.type, c.type) << c.text;
    EXPECT_EQ(a.bytes.size(), kAgentHeaderSize + c.answer.size()) << c.text;
    EXPECT_EQ(a.text(), c.answer) << c.text;
  }
}

TEST_F(ControlChannel, DeviceKeyOnlyOnceActivated) {
  settings_set(&DaemonSettings::device_id, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  settings_set(&DaemonSettings::device_key, "k3yK3yk3y");
  const struct {
    const char* state;
    uint32_t type;
    std::string text;
  } cases[] = {
      {"false", AGENT_MSG_DEVICE_KEY, ""},
      {"", AGENT_MSG_DEVICE_KEY, ""},
      {"true", AGENT_MSG_ANSWER, "1b4e28ba-2fa1-11d2-883f-0016d3cca427 k3yK3yk3y"},
  };
  for (const auto& c : cases) {
    settings_set(&DaemonSettings::active_state, c.state);
    deliver(request(AGENT_MSG_DEVICE_KEY, "ignored text"));
    Answer a = answer();
    ASSERT_TRUE(a.got) << c.state;
    EXPECT_EQ(a.type, c.type) << c.state;
    EXPECT_EQ(a.text(), c.text) << c.state;
  }
}

TEST_F(ControlChannel, AnswerKeepsTheRequestHeader) {
  settings_set(&DaemonSettings::active_state, "false");
  const std::string req = request(AGENT_MSG_DEVICE_KEY, "");
  deliver(req);
  Answer a = answer();
  ASSERT_EQ(a.bytes.size(), kAgentHeaderSize);
  EXPECT_EQ(a.bytes.substr(4), req.substr(4, kAgentHeaderSize - 4));
}

TEST_F(ControlChannel, LogLevelMessage) {
  const struct {
    const char* text;
    int level, service;
  } cases[] = {{"6", 6, 6}, {"4", 4, 0}, {"5", 5, 5}, {"x", 0, 0}};
  for (const auto& c : cases) {
    deliver(request(AGENT_MSG_LOG_LEVEL, c.text));
    for (int comp : {ZD_SYSTEM, ZD_FUNCTION, ZD_CALL, ZD_API}) EXPECT_EQ(zd_log_get_level(comp), c.level) << c.text;
    EXPECT_EQ(zd_log_get_level(ZD_SERVICE), c.service) << c.text;
    EXPECT_FALSE(answer().got);
  }
}

TEST_F(ControlChannel, ShortAndUnknownDatagramsAreIgnored) {
  settings_set(&DaemonSettings::active_state, "false");
  deliver(request(AGENT_MSG_DEVICE_KEY, "").substr(0, kAgentHeaderSize - 1));
  deliver(request(0x4242, "text"));
  deliver(request(AGENT_MSG_DEVICE_KEY, "second"));
  Answer a = answer();
  ASSERT_TRUE(a.got);
  EXPECT_EQ(a.type, AGENT_MSG_DEVICE_KEY);
  EXPECT_FALSE(answer().got) << "only the full-length request is answered";
}

TEST_F(ControlChannel, OverlongDatagramIsCutWithinTheBuffer) {
  char want[kUuidTextSize];
  ASSERT_EQ(derive_uuid("00a1b2c3d4e5", want), 0);
  // 300 bytes: only 255 are received; a text that ends inside them still counts.
  deliver(request(AGENT_MSG_DERIVE_ID, std::string("00a1b2c3d4e5") + '\0' + std::string(267, 'z')));
  Answer a = answer();
  EXPECT_EQ(a.type, AGENT_MSG_ANSWER);
  EXPECT_EQ(a.text(), want);
  // A text that runs to the end of the received part ends there.
  deliver(request(AGENT_MSG_DERIVE_ID, std::string(280, 'y')));
  a = answer();
  EXPECT_EQ(a.type, AGENT_MSG_DERIVE_ID);
  EXPECT_EQ(a.bytes.size(), kAgentHeaderSize);
}

TEST_F(ControlChannel, SendersWithoutAPathGetNoAnswer) {
  int abstract = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const char name[] = "\0vt-ctl-abstract";
  std::memcpy(a.sun_path, name, sizeof name - 1);
  ASSERT_EQ(bind(abstract, reinterpret_cast<sockaddr*>(&a), offsetof(sockaddr_un, sun_path) + sizeof name - 1), 0);
  deliver(request(AGENT_MSG_DEVICE_KEY, ""), abstract);
  EXPECT_FALSE(answer(abstract).got);
  close(abstract);

  // The longest path a sender can have is answered whole.
  std::string longest = root.path() + "/";
  longest += std::string(kUnixPathMax - longest.size(), 'p');
  int named = bindUnixSocket(longest.c_str());
  ASSERT_GE(named, 0);
  deliver(request(AGENT_MSG_DEVICE_KEY, ""), named);
  EXPECT_TRUE(answer(named).got);
  close(named);
}

}  // namespace
