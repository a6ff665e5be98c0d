// SPDX-License-Identifier: MIT
// The hosts file: pinned servers, download hosts, exact address matching, and crash-safe,
// serialised replacement.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vantord/core/paths.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/hosts_file.h"
#include "vantord/test_support.h"

namespace {

constexpr const char* kBase = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n";

class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_init(root.path().c_str());
    root.make_daemon_tree();
    zd_log_set_output(LOG_NONE);
  }
  std::string hosts() const { return read_file(root.at("/etc/hosts")); }
  void set_hosts(const std::string& text) const { root.write("/etc/hosts", text); }
  ino_t inode() const {
    struct stat st {};
    stat(root.at("/etc/hosts").c_str(), &st);
    return st.st_ino;
  }
  TempRoot root;
};

TEST_F(HostsFile, PinnedServersFromTheSettings) {
  const struct {
    const char* what;
    std::string ini;
    std::string added;
  } cases[] = {
      {"domain and address", "user_apiserver=api.pin.test|10.1.2.3\n", "10.1.2.3 api.pin.test api.pin.test\n"},
      {"both servers", "user_apiserver=a.test|10.0.0.1\nuser_sipserver=sip.test|10.0.0.2\n",
       "10.0.0.1 a.test a.test\n10.0.0.2 sip.test sip.test\n"},
      {"no bar", "user_apiserver=api.pin.test 10.1.2.3\n", ""},
      {"empty domain", "user_apiserver=|10.1.2.3\n", ""},
      {"empty address", "user_sipserver=sip.test|\n", ""},
      {"address not dotted IPv4", "user_apiserver=api.test|10.1.2\n", ""},
      {"domain with other characters", "user_apiserver=api.test;rm|10.1.2.3\n", ""},
      {"absent", "", ""},
  };
  for (const auto& c : cases) {
    set_hosts(kBase);
    root.write("/var/config/cloud/vantord.ini", "[Config]\n" + c.ini);
    setup_pinned_hosts();
    EXPECT_EQ(hosts(), kBase + c.added) << c.what;
  }
}

TEST_F(HostsFile, RestartWithUnchangedSettingLeavesOneLine) {
  set_hosts(kBase);
  root.write("/var/config/cloud/vantord.ini", "[Config]\nuser_sipserver=sip.test|10.0.0.2\n");
  setup_pinned_hosts();
  const ino_t first = inode();
  setup_pinned_hosts();
  EXPECT_EQ(hosts(), std::string(kBase) + "10.0.0.2 sip.test sip.test\n");
  EXPECT_EQ(inode(), first) << "an unchanged file is not rewritten";
}

// Lines that earlier addresses of the same server left (a kill between a change's delete and
// add, a setting changed while the daemon was down) all go at start: one line per server, with
// the current address. The lines of other names, and the user's own line for the domain, stay.
TEST_F(HostsFile, StartLeavesOneLinePerPinnedServer) {
  set_hosts(
      "127.0.0.1 localhost\n10.0.0.7 sip.test sip.test\n10.0.0.8 api.test api.test\n"
      "10.0.0.9 sip.test\n10.0.0.6 sip.test sip.test\n10.0.0.2 sip.test sip.test\n10.0.0.7 nas.lan\n");
  root.write("/var/config/cloud/vantord.ini", "[Config]\nuser_sipserver=sip.test|10.0.0.2\n");
  setup_pinned_hosts();
  EXPECT_EQ(hosts(),
            "127.0.0.1 localhost\n10.0.0.8 api.test api.test\n10.0.0.9 sip.test\n10.0.0.7 nas.lan\n"
            "10.0.0.2 sip.test sip.test\n");
}

// Only the daemon's own lines go: the address followed by one domain twice. The system's and the
// user's lines for that address stay.
TEST_F(HostsFile, DeleteRemovesOnlyPinnedServerLines) {
  const std::string others =
      "10.0.0.10 b.test b.test\n110.0.0.1 c.test c.test\n# 10.0.0.1 old old\n  10.0.0.1\td.test\n"
      "d.test 10.0.0.1 10.0.0.1\n10.0.0.1 nas.lan\n10.0.0.1 x.test y.test\n10.0.0.1 e.test e.test e.test\n";
  set_hosts("10.0.0.1 a.test a.test\n" + others + "  10.0.0.1\tf.test  f.test\r\n");
  ASSERT_EQ(delete_domain_in_hosts("10.0.0.1"), 0);
  EXPECT_EQ(hosts(), others);
  EXPECT_EQ(delete_domain_in_hosts("10.0.0"), -1);

  // Pinning to the loopback address or to a LAN address keeps the lines already there.
  set_hosts("127.0.0.1 localhost\n10.0.0.1 nas.lan\n127.0.0.1 api.pin.test api.pin.test\n");
  ASSERT_EQ(delete_domain_in_hosts("127.0.0.1"), 0);
  ASSERT_EQ(add_domain_to_hosts("10.0.0.1", "api.pin.test"), 0);
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n10.0.0.1 nas.lan\n10.0.0.1 api.pin.test api.pin.test\n");

  // With a domain, only that server's line: another server pinned to the same address stays.
  set_hosts("10.0.0.5 sip.test sip.test\n10.0.0.5 api.test api.test\n");
  ASSERT_EQ(delete_domain_in_hosts("10.0.0.5", "sip.test"), 0);
  EXPECT_EQ(hosts(), "10.0.0.5 api.test api.test\n");
  EXPECT_EQ(delete_domain_in_hosts("10.0.0.5", "a test"), -1);
}

TEST_F(HostsFile, AppendAddsTheMissingFinalNewlineFirst) {
  set_hosts("127.0.0.1 localhost");
  ASSERT_EQ(add_domain_to_hosts("10.9.9.9", "x.test"), 0);
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n10.9.9.9 x.test x.test\n");
}

TEST_F(HostsFile, DownloadHostLines) {
  const std::string ten = [] {
    std::string s;
    for (int i = 0; i < 10; ++i) s += "10.0.1." + std::to_string(i) + " h" + std::to_string(i) + ".test\n";
    return s;
  }();
  const struct {
    const char* what;
    std::string before;
    const char* host;
    const char* addr;
    std::string after;
  } cases[] = {
      {"same address: unchanged", "127.0.0.1 localhost\n10.0.0.5 dl.test\n", "dl.test", "10.0.0.5",
       "127.0.0.1 localhost\n10.0.0.5 dl.test\n"},
      {"longer address replaces", "127.0.0.1 localhost\n10.0.0.5 dl.test\n", "dl.test", "192.168.100.200",
       "127.0.0.1 localhost\n192.168.100.200 dl.test\n"},
      {"shorter address replaces", "127.0.0.1 localhost\n192.168.100.200 dl.test\n", "dl.test", "1.2.3.4",
       "127.0.0.1 localhost\n1.2.3.4 dl.test\n"},
      {"only the host's own lines change", "10.0.0.5 other.test\n10.0.0.5 dl.test\n10.0.0.50 x.test\n", "dl.test",
       "10.0.0.9", "10.0.0.5 other.test\n10.0.0.9 dl.test\n10.0.0.50 x.test\n"},
      {"new host becomes the second line", "127.0.0.1 localhost\n10.0.0.7 a.test\n", "dl.test", "10.0.0.8",
       "127.0.0.1 localhost\n10.0.0.8 dl.test\n10.0.0.7 a.test\n"},
      {"two names never equal one", "127.0.0.1 localhost\n10.0.0.5 dl.test dl.test\n", "dl.test", "10.0.0.5",
       "127.0.0.1 localhost\n10.0.0.5 dl.test\n10.0.0.5 dl.test dl.test\n"},
      {"eleventh line with a space is not seen", "header\n" + ten + "10.0.0.5 dl.test\n", "dl.test", "10.0.0.6",
       "header\n10.0.0.6 dl.test\n" + ten + "10.0.0.5 dl.test\n"},
      {"empty file", "", "dl.test", "10.0.0.8", "10.0.0.8 dl.test\n"},
      {"refused host", "127.0.0.1 localhost\n", "dl test", "10.0.0.8", "127.0.0.1 localhost\n"},
  };
  for (const auto& c : cases) {
    set_hosts(c.before);
    const ino_t before = inode();
    checkHostsFile(c.host, c.addr);
    EXPECT_EQ(hosts(), c.after) << c.what;
    if (c.before == c.after) {
      EXPECT_EQ(inode(), before) << c.what << ": an unchanged file is not rewritten";
    }
  }
}

TEST_F(HostsFile, ReplacementWritesThroughALinkAndKeepsTheMode) {
  const std::string real = root.write("/var/etc/hosts", kBase, 0640);
  ASSERT_EQ(symlink("../var/etc/hosts", root.at("/etc/hosts").c_str()), 0);
  const ino_t before = inode();
  ASSERT_EQ(add_domain_to_hosts("10.1.1.1", "api.test"), 0);
  struct stat st;
  ASSERT_EQ(lstat(root.at("/etc/hosts").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(st.st_ino, before) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(read_file(real), std::string(kBase) + "10.1.1.1 api.test api.test\n");
  EXPECT_EQ(read_lines(root.at("/var/etc/hosts")).size(), 3u);
  std::vector<std::string> leftovers;
  for (const auto& e : std::filesystem::directory_iterator(root.at("/var/etc")))
    if (e.path().filename() != "hosts") leftovers.push_back(e.path().string());
  EXPECT_TRUE(leftovers.empty()) << leftovers[0];
}

TEST_F(HostsFile, KillAtAnyInstantLeavesTheOldOrTheNewFile) {
  const std::string with = std::string(kBase) + "10.5.5.5 k.test k.test\n";
  for (int round = 0; round < 40; ++round) {
    set_hosts(kBase);
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) {
        add_domain_to_hosts("10.5.5.5", "k.test");
        delete_domain_in_hosts("10.5.5.5");
      }
    }
    usleep(static_cast<useconds_t>(200 + round * 150));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::string now = hosts();
    ASSERT_TRUE(now == kBase || now == with) << "round " << round << ":\n" << now;
  }
}

TEST_F(HostsFile, ConcurrentEditsAreSerialised) {
  set_hosts(kBase);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        const std::string addr = "10.2." + std::to_string(t) + "." + std::to_string(i);
        add_domain_to_hosts(addr.c_str(), ("t" + std::to_string(t) + ".test").c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> lines = read_lines(root.at("/etc/hosts"));
  EXPECT_EQ(lines.size(), 102u);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 102u);
}

}  // namespace
