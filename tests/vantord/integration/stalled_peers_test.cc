// SPDX-License-Identifier: MIT
// The real daemon against peers that stall: a cloud agent and a control-socket client that read
// nothing, and a cloud that trickles its TLS handshake one byte every 2 seconds or answers
// slowly. The Parameter Service keeps answering the web server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agents/fake_agents.h"
#include "cloudsim_peer.h"
#include "param_client.h"
#include "vantord/core/paths.h"
#include "vantord/device/agent_message.h"
#include "vantord/device/appsmgr/process_table.h"
#include "vantord/integration/daemon_harness.h"

namespace {

using std::string;
using Clock = std::chrono::steady_clock;

constexpr const char* kDeviceId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
constexpr int kSetupSeconds = 5;  // conn_timeout of these tests: the limit of one connection set-up
constexpr const char* kTrickle = R"({"faults":[{"route":"handshake","transport":"trickle","pause_ms":2000}]})";

// cloudsim's state: the device activated with key K1.
string cloud_state() {
  return string(R"({"devices":{")") + kDeviceId + R"(":{"mac":")" + kTestMacText +
         R"(","device_key":"K1","active_state":"true","bind_status":"false","user_id":""}},"macs":{")" + kTestMacText +
         R"(":")" + kDeviceId + R"("}})";
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The count of dropped local datagrams in a service state reply (0 when it shows none).
long drops_in(const string& reply) {
  const string key = R"("local_send_drops":)";
  const size_t at = reply.find(key);
  return at == string::npos ? 0 : std::atol(reply.c_str() + at + key.size());
}

// The daemon in a temporary root, its cloud and its stand-in agents.
struct Scene {
  ~Scene() {
    for (const string& report : d.sanitizer_reports()) ADD_FAILURE() << "sanitizer report of the daemon:\n" << report;
    paths_init(d.root().path().c_str());
    kill_program("nimbard");
    kill_program("keldrin");
  }

  // The daemon in run mode `mode`, its cloud cloudsim (with `faults` from the start and the
  // options `sim_args`), its agent the stand-in with `nimbard_config`. Returns when the daemon
  // has begun.
  void start(const string& mode, const string& nimbard_config = "", const string& faults = "",
             const std::vector<string>& sim_args = {}) {
    paths_init(d.root().path().c_str());
    ASSERT_TRUE(peer.start(sim_args, cloud_state()));
    peer.set_faults(faults);
    install_fake_agent(d.root(), "nimbard", nimbard_config);
    install_fake_agent(d.root(), "keldrin");
    d.root().write("/dev/rkflash0p4", test_flash_image(kDeviceId));
    d.root().write("/var/config/cloud/vantord_keys.ini", read_file(demo_key_file()), 0600);
    d.root().write("/etc/hosts", "127.0.0.1 localhost\n");
    d.root().write("/proc/uptime", "12345.67 54321.00\n");
    d.write_settings("[Config]\ncloudserver=" + mode + "\napi_server=" + CloudPeer::kApiHost +
                     "\naccounts_server=" + CloudPeer::kAccountsHost + "\nbrisvane_server=" + CloudPeer::kPbxHost +
                     "\ndns1=127.0.0.1\ndevice_key=K1\nactive_state=true\nloglevel=8\nconn_timeout=" +
                     std::to_string(kSetupSeconds) + "\n");
    started_ = Clock::now();
    std::vector<string> env = d.sanitizer_env();
    env.push_back(string("SSL_CERT_FILE=") + std::getenv("SSL_CERT_FILE"));
    d.start(env);
  }

  // The reply text of one request ("" when none came within `timeout_ms`).
  string ask(const string& text, int timeout_ms = 30000) {
    ParamCallOptions opt;
    opt.expect = 1;
    opt.timeout_ms = timeout_ms;
    std::vector<ParamReply> replies;
    param_call(text, opt, &replies, nullptr);
    return replies.size() == 1 ? replies[0].text : "";
  }
  // Waits for the first answer of the service; the seconds since start() it took (-1: none).
  double first_answer(int limit_s) {
    const bool answered =
        wait_until([&] { return !ask("method=gw.config.get&id=80037", 200).empty(); }, std::chrono::seconds(limit_s));
    return answered ? seconds_since(started_) : -1;
  }

  DaemonRoot d;
  CloudPeer peer{d.root().path() + "/peer"};
  Clock::time_point started_;
};

#define VT_REQUIRE_PEERS() \
  VT_REQUIRE_NETNS();      \
  VT_REQUIRE_FAKE_AGENTS()

// A hung agent (its socket bound, its queue full, nothing read) and a client that asks for the
// device key twenty times without reading: the replies, the agent status query included, go on,
// and every datagram that could not go is counted in the service state.
TEST(StalledPeers, LocalPeersThatReadNothing) {
  VT_REQUIRE_PEERS();
  Scene t;
  t.start("on", "hang=1\n");
  ASSERT_GT(t.first_answer(30), 0) << t.d.debug_log();
  ASSERT_TRUE(wait_until([&] { return file_exists(t.d.at("/var/run/nimbard.hung")); }, std::chrono::seconds(10)));

  double worst = 0;
  long drops = 0;
  for (int poll = 0; poll < 15; ++poll) {
    const auto t0 = Clock::now();
    const string r = t.ask("method=gw.config.get&id=80000");
    worst = std::max(worst, seconds_since(t0));
    ASSERT_NE(r.find(R"("id80001":"fail")"), string::npos) << "poll " << poll << ": " << r;
    EXPECT_GT(drops_in(r), drops) << "each status request is dropped: " << r;
    drops = drops_in(r);
  }
  std::printf("worst 80000 reply with a hung agent: %.3f s\n", worst);

  // The client's own socket, bound and never read.
  const string own = t.d.at("/tmp/deaf");
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un me{}, to{};
  me.sun_family = to.sun_family = AF_UNIX;
  std::snprintf(me.sun_path, sizeof me.sun_path, "%s", own.c_str());
  std::snprintf(to.sun_path, sizeof to.sun_path, "%s", t.d.at("/var/run/vantord_ctl").c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  unsigned char msg[kAgentHeaderSize] = {};
  byte_order::store_le32(msg, AGENT_MSG_DEVICE_KEY);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 20);
  const auto t0 = Clock::now();
  const string r = t.ask("method=gw.config.get&id=80037");
  std::printf("80037 reply after twenty unread answers: %.3f s\n", seconds_since(t0));
  EXPECT_NE(r.find(R"("result":"ok")"), string::npos) << r;
  // Besides the status request of each query, the answers the client's queue has no room for
  // (it holds about ten); the service reads one control datagram a turn, so they come in steps.
  long answers_dropped = 0;
  for (int asked = 1; asked <= 20 && answers_dropped < 9; ++asked)
    answers_dropped = drops_in(t.ask("method=gw.config.get&id=80000")) - drops - asked;
  EXPECT_GE(answers_dropped, 5);
  EXPECT_NE(t.d.error_log().find("dropped: its queue is full"), string::npos);
  close(fd);
}

// At start-up the activation check holds the service back by one set-up limit at most (besides
// the 3 s that the agents' stop and restart take in mode "off"), whether the cloud trickles its
// handshake one byte every 2 s or answers each of the check's requests (devinfo and two reports)
// after 4 s.
TEST(StalledPeers, SlowCloudAtStartUp) {
  VT_REQUIRE_PEERS();
  const struct {
    const char* what;
    const char* faults;
    const char* logged;
  } cases[] = {
      {"trickled handshake", kTrickle, "SSL_connect timeout"},
      {"slow answers", R"({"faults":[{"route":"*","delay_ms":4000}]})", "perform <devinfo> event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene t;
    t.start("off", "", c.faults);
    const double first = t.first_answer(30);
    std::printf("first answer after start, %s: %.3f s\n", c.what, first);
    ASSERT_GT(first, 0) << t.d.debug_log();
    EXPECT_LT(first, 3 + kSetupSeconds + 5);
    EXPECT_NE(t.d.debug_log().find(c.logged), string::npos);
  }
}

// Later, a query that needs a new connection to a trickling cloud ends with the TLS failure (14)
// once the set-up limit has passed, instead of holding the service.
TEST(StalledPeers, CloudThatTricklesLater) {
  VT_REQUIRE_PEERS();
  Scene t;
  // cloudsim closes the connection of the activation check once it is idle for 300 ms.
  t.start("off", "", "", {"--idle-close-ms", "300"});
  ASSERT_GT(t.first_answer(30), 0) << t.d.debug_log();
  t.peer.set_faults(kTrickle);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto t0 = Clock::now();
  const string r = t.ask("method=gw.config.get&id=80002", 60000);
  const double took = seconds_since(t0);
  std::printf("80002 reply against a trickling cloud: %.3f s\n", took);
  EXPECT_NE(r.find(R"("code":14)"), string::npos) << r;
  EXPECT_GT(took, kSetupSeconds - 1) << "the query went to the cloud";
  EXPECT_LT(took, kSetupSeconds + 5);
}

}  // namespace
