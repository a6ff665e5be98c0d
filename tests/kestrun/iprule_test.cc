// SPDX-License-Identifier: MIT
// IP rules and IP blocking: sources flooding a protected port are blocked once their average over
// a 5-second window reaches the rule's limit, listed in /proc/kestrun/ipblock and signalled with
// SIGIO; deleting the block lets them through again. Sources are spoofed on loopback through a
// raw socket, so that a thousand of them need no addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "kr_support.h"

namespace krtest {
namespace {

std::string dotted(uint32_t addr) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

class IpRuleTest : public KestrunTest {
 protected:
  void SetUp() override {
    KestrunTest::SetUp();
    ASSERT_TRUE(dev_.open(0x1000));
    raw_.reset(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    ASSERT_TRUE(raw_.ok()) << strerror(errno);
    sink_.reset(vmtest::udp_bound("", "0.0.0.0", 5060));
    ASSERT_TRUE(sink_.ok()) << strerror(errno);
    // Signals of the device are counted, not delivered.
    sigemptyset(&sigs_);
    sigaddset(&sigs_, SIGIO);
    sigaddset(&sigs_, SIGRTMIN + 1);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &sigs_, &saved_));
    ASSERT_EQ(0, fcntl(dev_.fd(), F_SETOWN, getpid()));
    ASSERT_EQ(0, fcntl(dev_.fd(), F_SETFL, fcntl(dev_.fd(), F_GETFL) | O_ASYNC));
  }
  void TearDown() override {
    dev_.close();
    drain_signals();
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    ioctl_max(RTP_IOC_IPBLOCK_MAX, 20);
    ioctl_max(RTP_IOC_IPRULE_MAX, 20);
    KestrunTest::TearDown();
  }
  // Blocks outlive the device's release: the next test starts without them.
  void ioctl_max(unsigned long cmd, uint32_t v) {
    Dev d;
    if (!d.open(0x1000)) return;
    d.ioctl(cmd, v);
    for (int i = 0; i < 100 && param("ipblock_count") > 0; i++) d.ioctl(RTP_IOC_DEL_IPBLOCK, 1);
  }
  void rule(uint32_t index, uint32_t lo, uint32_t hi, uint32_t proto, uint32_t limit) {
    kr_iprule r{index, lo, hi, proto, limit, 0};
    ASSERT_EQ(0, dev_.ioctl_ptr(RTP_IOC_IPRULE, &r));
  }
  // n packets from src to dport; with proto other than UDP the same bytes under that protocol
  // number (the limiter reads the ports of any protocol where UDP has them).
  void send(uint32_t src, uint16_t dport, int n, const std::string& p = "flood", uint8_t proto = IPPROTO_UDP) {
    std::string pkt = ipv4_udp(src, ipv4("127.0.0.1"), 5061, dport, p);
    if (proto != IPPROTO_UDP) {
      pkt[9] = char(proto);
      pkt[10] = pkt[11] = 0;
      const uint16_t c = uint16_t(~csum_fold_sum(reinterpret_cast<const uint8_t*>(pkt.data()), 20));
      pkt[10] = char(c >> 8);
      pkt[11] = char(c);
    }
    vmtest::SockAddr to;
    ASSERT_TRUE(vmtest::make_addr("127.0.0.1", 0, &to));
    for (int i = 0; i < n; i++)
      ASSERT_EQ(ssize_t(pkt.size()), sendto(raw_.get(), pkt.data(), pkt.size(), 0, to.get(), to.len));
  }
  std::string ipblock() { return read_text("/proc/kestrun/ipblock"); }
  // Sends one packet a tenth of a second until the source is listed (a window ends every 5 s).
  bool wait_blocked(uint32_t src, uint16_t dport = 5060, uint8_t proto = IPPROTO_UDP) {
    for (int i = 0; i < 150; i++) {
      send(src, dport, 1, "flood", proto);
      if (ipblock().find(" " + dotted(src) + " ") != std::string::npos) return true;
      sleep_ms(100);
    }
    return false;
  }
  // True when a marker from src reaches the protected port's socket.
  bool passes(uint32_t src) {
    char buf[2048];
    while (recv(sink_.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
    send(src, 5060, 1, "marker");
    for (;;) {
      ssize_t n = vmtest::recv_wait(sink_.get(), buf, sizeof buf, 300);
      if (n < 0) return false;
      if (std::string(buf, size_t(n)) == "marker") return true;
    }
  }
  int pending(int sig) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    timespec zero{0, 0};
    int n = 0;
    while (sigtimedwait(&one, nullptr, &zero) == sig) n++;
    return n;
  }
  void drain_signals() {
    timespec zero{0, 0};
    while (sigtimedwait(&sigs_, nullptr, &zero) > 0) {
    }
  }
  Dev dev_;
  vmtest::Fd raw_, sink_;
  sigset_t sigs_, saved_;
};

TEST_F(IpRuleTest, BlocksAFloodingSourceOnceAndUnblocksOnDelete) {
  // A real-time signal in place of SIGIO queues every raise, so they can be counted.
  ASSERT_EQ(0, fcntl(dev_.fd(), F_SETSIG, SIGRTMIN + 1));
  ASSERT_NO_FATAL_FAILURE(rule(1, 5060, 0, 1, 50));
  EXPECT_EQ(1, param("iprule_count"));
  const uint32_t flooder = ipv4("127.0.0.21"), quiet = ipv4("127.0.0.22");
  EXPECT_EQ("\n", ipblock());
  ASSERT_NO_FATAL_FAILURE(send(flooder, 5060, 600));
  ASSERT_NO_FATAL_FAILURE(send(quiet, 5060, 1));
  ASSERT_TRUE(wait_blocked(flooder));
  const std::string line = ipblock();
  unsigned port = 0, a, b, c, d, avg = 0, type = 0;
  long when = 0;
  ASSERT_EQ(8, sscanf(line.c_str(), "%u %ld %u.%u.%u.%u %u %u", &port, &when, &a, &b, &c, &d, &avg, &type)) << line;
  EXPECT_EQ(5060u, port);
  EXPECT_LE(std::labs(when - long(time(nullptr))), 10);
  EXPECT_EQ("127.0.0.21",
            std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d));
  EXPECT_GE(avg, 60u);
  EXPECT_EQ(1u, type);
  EXPECT_EQ(line.size() - 2, line.find(" \n")) << line;  // one line, ending in a blank
  EXPECT_EQ(1, pending(SIGRTMIN + 1));

  // Blocked: its packets are refused and the entry refreshed, without a second signal.
  EXPECT_FALSE(passes(flooder));
  EXPECT_TRUE(passes(quiet));
  EXPECT_EQ(0, pending(SIGRTMIN + 1));
  EXPECT_EQ(1, param("ipblock_count"));

  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_DEL_IPBLOCK, 2));  // no such position
  EXPECT_EQ(1, param("ipblock_count"));
  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_DEL_IPBLOCK, 1));
  EXPECT_EQ("\n", ipblock());
  EXPECT_TRUE(passes(flooder));
}

TEST_F(IpRuleTest, RuleTable) {
  struct Step {
    kr_iprule r;
    long long count;
  };
  const Step steps[] = {
      {{1, 5060, 0, 1, 50, 0}, 1},    {{1, 0, 0, 0, 0, 0}, 0},  // delete rule 1
      {{1, 0, 0, 0, 0, 0}, 0},                                  // nothing left to delete: the count stays
      {{2, 6000, 6010, 0, 10, 0}, 1}, {{3, 6020, 0, 2, 10, 0}, 2}, {{2, 7000, 0, 0, 10, 0}, 2},  // same index: replaced
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.r.index);
    ASSERT_EQ(0, dev_.ioctl_ptr(RTP_IOC_IPRULE, &s.r));
    EXPECT_EQ(s.count, param("iprule_count"));
  }
  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_IPRULE_MAX, 1));
  ASSERT_EQ(2, write_ctrl("D7"));
  kr_iprule extra{4, 8000, 0, 0, 10, 0};
  ASSERT_EQ(0, dev_.ioctl_ptr(RTP_IOC_IPRULE, &extra));
  ASSERT_EQ(2, write_ctrl("D2"));
  EXPECT_EQ(2, param("iprule_count"));
  EXPECT_TRUE(log_.contains("]->iprule:2 is too much"));
  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_IPRULE_MAX, 20));
  // Releasing the device frees the rules.
  dev_.close();
  EXPECT_EQ(0, param("iprule_count"));
}

// With room for two blocks the third evicts the oldest; with room for none a block is still
// listed (there is nothing to evict).
TEST_F(IpRuleTest, BlockListEviction) {
  ASSERT_NO_FATAL_FAILURE(rule(1, 5060, 5069, 0, 1));
  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_IPBLOCK_MAX, 2));
  const uint32_t s1 = ipv4("127.0.0.31"), s2 = ipv4("127.0.0.32"), s3 = ipv4("127.0.0.33"), s4 = ipv4("127.0.0.34");
  for (uint32_t s : {s1, s2, s3, s4}) ASSERT_NO_FATAL_FAILURE(send(s, 5060, 20));
  ASSERT_TRUE(wait_blocked(s1));
  sleep_ms(1100);  // a later second for the next blocks
  ASSERT_TRUE(wait_blocked(s2));
  ASSERT_TRUE(wait_blocked(s3));
  std::string list = ipblock();
  EXPECT_EQ(std::string::npos, list.find(" 127.0.0.31 ")) << list;
  EXPECT_NE(std::string::npos, list.find(" 127.0.0.32 ")) << list;
  EXPECT_NE(std::string::npos, list.find(" 127.0.0.33 ")) << list;
  EXPECT_EQ(2, param("ipblock_count"));
  EXPECT_EQ(1, pending(SIGIO));  // plain SIGIO: raises while pending merge

  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_DEL_IPBLOCK, 1));
  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_DEL_IPBLOCK, 1));
  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_IPBLOCK_MAX, 0));
  ASSERT_TRUE(wait_blocked(s4));
  EXPECT_EQ(1, param("ipblock_count"));
}

// A full packet-rate table keeps counting its sources while other ports see traffic: only a
// packet that is going to be counted makes room.
TEST_F(IpRuleTest, FullRateTableKeepsItsSources) {
  // Every one of the 1599 packets sent back to back must reach the module: a loaded host can
  // delay the receive softirq long enough for the default backlog of 1000 to overflow.
  struct RaisedBacklog {
    const std::string file = "/proc/sys/net/core/netdev_max_backlog";
    const std::string saved = read_text(file);
    RaisedBacklog() { write_text(file, "10000"); }
    ~RaisedBacklog() { write_text(file, saved); }
  } backlog;
  ASSERT_NO_FATAL_FAILURE(rule(1, 5060, 0, 1, 50));
  // The flooder's entry comes first, so that it would be the first pushed out; then the table
  // is filled, then the flood (600 packets in a second or two: whichever 5-second window holds
  // most of it averages at least 60 a second).
  const uint32_t flooder = ipv4("127.0.0.41");
  ASSERT_NO_FATAL_FAILURE(send(flooder, 5060, 1));
  for (uint32_t i = 0; i < 999; i++) {
    const uint32_t src = htonl(0x7F020000u | (i + 1));  // 127.2.x.y
    ASSERT_NO_FATAL_FAILURE(send(src, 5060, 1));
  }
  ASSERT_NO_FATAL_FAILURE(send(flooder, 5060, 599));
  EXPECT_EQ(1000, param("pkt_count"));
  // Then other ports' traffic, however long it takes. A window's average is set when it ends and
  // lasts one window: the flooder sends one packet every tenth of a second in between (the first
  // after the others have begun), and its entry, full of the flood, gets it blocked. A new
  // entry, had the others pushed the flooder out, would count only these, far below the limit.
  const uint32_t other = ipv4("127.0.0.42");
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 1500; i++) {
    ASSERT_NO_FATAL_FAILURE(send(other, 5999, 1));
    if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(100)) {
      ASSERT_NO_FATAL_FAILURE(send(flooder, 5060, 1));
      last = std::chrono::steady_clock::now();
    }
  }
  EXPECT_EQ(1000, param("pkt_count"));
  EXPECT_TRUE(wait_blocked(flooder));
}

// Of the rules that cover a port, the first in list order that takes the packet's protocol
// decides; a source with an entry but no such rule gets one more entry with every packet.
TEST_F(IpRuleTest, FirstRuleOfThePacketsProtocolDecides) {
  ASSERT_NO_FATAL_FAILURE(rule(1, 5062, 0, 2, 1));        // TCP only, 5 packets a window block
  ASSERT_NO_FATAL_FAILURE(rule(2, 5060, 5070, 0, 1000));  // any protocol
  ASSERT_NO_FATAL_FAILURE(rule(3, 5065, 0, 1, 1));        // behind rule 2: never decides
  ASSERT_NO_FATAL_FAILURE(rule(4, 5075, 5080, 1, 1));     // UDP only
  struct Source {
    const char* addr;
    uint16_t port;
    uint8_t proto;
    bool blocked;
  };
  const Source sources[] = {
      {"127.0.0.51", 5062, IPPROTO_UDP, false},  // rule 1 takes only TCP: rule 2
      {"127.0.0.52", 5062, IPPROTO_TCP, true},   // rule 1
      {"127.0.0.53", 5065, IPPROTO_UDP, false},  // rule 2 before rule 3
      {"127.0.0.54", 5078, IPPROTO_UDP, true},   // rule 4
      {"127.0.0.55", 5078, IPPROTO_TCP, false},  // no rule for TCP there: 20 entries
      {"127.0.0.56", 5090, IPPROTO_UDP, false},  // no rule: no entry
  };
  for (const Source& s : sources) ASSERT_NO_FATAL_FAILURE(send(ipv4(s.addr), s.port, 20, "flood", s.proto));
  EXPECT_EQ(24, param("pkt_count"));
  for (const Source& s : sources) {
    if (!s.blocked) continue;
    EXPECT_TRUE(wait_blocked(ipv4(s.addr), s.port, s.proto)) << s.addr;
  }
  const std::string list = ipblock();
  for (const Source& s : sources) {
    SCOPED_TRACE(s.addr);
    const size_t at = list.find(std::string(" ") + s.addr + " ");
    EXPECT_EQ(s.blocked, at != std::string::npos) << list;
    if (at == std::string::npos) continue;
    const size_t bol = list.rfind('\n', at) == std::string::npos ? 0 : list.rfind('\n', at) + 1;
    EXPECT_EQ(std::to_string(s.port) + " ", list.substr(bol, 5));
    EXPECT_EQ(s.proto == IPPROTO_TCP ? " 2 \n" : " 1 \n", list.substr(list.find('\n', at) - 3, 4));
  }
  EXPECT_EQ(24, param("pkt_count"));
}

// The limits the application sets are capped at what the rule index and the block list are
// sized for; at the rule cap, a flood with a new source in every packet (each pushing the oldest
// entry out of the full rate table, every other one leaving a second entry of its source that
// no rule counts) costs a bounded amount per packet: the protected port's traffic still passes.
TEST_F(IpRuleTest, LimitsAreCappedAndTheFullTablesStayCheap) {
  struct Case {
    unsigned long cmd;
    const char* param;
    uint32_t set;
    long long stored;
  };
  static_assert(KR_IPRULE_MAX_CAP == 1024 && KR_IPBLOCK_MAX_CAP == 1024);
  const Case cases[] = {
      {RTP_IOC_IPRULE_MAX, "rtp_iprule_max", 7, 7},
      {RTP_IOC_IPRULE_MAX, "rtp_iprule_max", 1024, 1024},
      {RTP_IOC_IPRULE_MAX, "rtp_iprule_max", 1025, 1024},
      {RTP_IOC_IPRULE_MAX, "rtp_iprule_max", 40000, 1024},
      {RTP_IOC_IPBLOCK_MAX, "rtp_ipblock_max", 0, 0},
      {RTP_IOC_IPBLOCK_MAX, "rtp_ipblock_max", 1024, 1024},
      {RTP_IOC_IPBLOCK_MAX, "rtp_ipblock_max", 1025, 1024},
      {RTP_IOC_IPBLOCK_MAX, "rtp_ipblock_max", 0xFFFFFFFF, 1024},
      {RTP_IOC_IPRULE_MAX, "rtp_iprule_max", 0xFFFFFFFF, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.param) + "=" + std::to_string(c.set));
    ASSERT_EQ(0, dev_.ioctl(c.cmd, c.set));
    EXPECT_EQ(c.stored, param(c.param));
  }
  // Nested ranges around 5060, UDP and TCP rules in turn: one more than the cap is taken.
  constexpr uint32_t kCap = KR_IPRULE_MAX_CAP;
  for (uint32_t i = 1; i <= kCap + 8; i++) ASSERT_NO_FATAL_FAILURE(rule(i, 5060 - i, 5060 + i, 1 + i % 2, 1000000));
  ASSERT_EQ(kCap + 1, param("iprule_count"));
  for (uint32_t i = 0; i < 1500; i++) {
    const uint32_t src = htonl(0x7F030000u | (i + 1));  // 127.3.x.y
    ASSERT_NO_FATAL_FAILURE(send(src, 5060, 1));
    ASSERT_NO_FATAL_FAILURE(send(src, 5060, 1, "other", 47));  // GRE's number: no rule takes it
  }
  EXPECT_EQ(1000, param("pkt_count"));
  EXPECT_TRUE(passes(ipv4("127.0.0.61")));
  EXPECT_EQ("\n", ipblock());
}

}  // namespace
}  // namespace krtest
