// SPDX-License-Identifier: MIT
// The receive path from a second namespace across a veth pair whose initial-namespace end is
// named eth0 (IPv6 is taken only there): real UDP senders over IPv4 and IPv6, through the backlog
// poll and, with GRO switched on, through the pre-routing hook; hand-made frames from a packet
// socket, malformed ones among them; a loop of random frames; load and unload under a flood.
#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kr_support.h"

namespace krtest {
namespace {

constexpr const char* kNs = "krrx";
constexpr const char* kLocal4 = "10.252.0.1";
constexpr const char* kPeer4 = "10.252.0.2";
constexpr const char* kLocal6 = "fd52::1";
constexpr const char* kPeer6 = "fd52::2";

std::string payload(size_t n, char seed) { return pattern(n, seed); }

std::string vlan_tag(uint16_t vid, uint16_t type) {
  return std::string{char(vid >> 8), char(vid), char(type >> 8), char(type)};
}

class VethRecvTest : public KestrunTest {
 protected:
  // peer_ipv6: the peer end keeps IPv6 (for real IPv6 senders); otherwise it is switched off so
  // that the peer sends nothing of its own and the counters move only by what the test sends.
  void start(bool peer_ipv6) {
    ns_ = std::make_unique<vmtest::NetNs>(kNs);
    ASSERT_TRUE(ns_->ok());
    // Without IPv6 from its creation on, the peer sends not even a listener report.
    if (!peer_ipv6) {
      ASSERT_TRUE(disable_ipv6(kNs, "default"));
    }
    pair_ = std::make_unique<vmtest::VethPair>(
        vmtest::VethEnd{"", "eth0", std::string(kLocal4) + "/24", std::string(kLocal6) + "/64"},
        vmtest::VethEnd{kNs, "krrx0", std::string(kPeer4) + "/24", peer_ipv6 ? std::string(kPeer6) + "/64" : ""});
    ASSERT_TRUE(pair_->ok());
    ASSERT_TRUE(dev_.open(KR_REGION_SIZE));
  }
  void TearDown() override {
    dev_.close();
    pair_.reset();
    ns_.reset();
    KestrunTest::TearDown();
  }
  std::vector<RecvRecord> collect_all() {
    std::vector<RecvRecord> all;
    for (;;) {
      long n = dev_.ioctl(RTP_IOC_COLLECT, 0);
      if (n <= 0) break;
      for (RecvRecord& r : recv_records(dev_, 0, uint32_t(n))) all.push_back(std::move(r));
    }
    return all;
  }
  std::unique_ptr<vmtest::NetNs> ns_;
  std::unique_ptr<vmtest::VethPair> pair_;
  Dev dev_;
};

class RealSenders : public VethRecvTest, public testing::WithParamInterface<bool> {};

// Channel 30 over IPv4 and 31 over IPv6; with GRO on eth0 (and TSO off at the peer, so that
// veth hands its packets to its NAPI instance) they reach the module through the hook instead
// of the backlog.
TEST_P(RealSenders, Ipv4AndIpv6Datagrams) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  if (GetParam()) {
    ASSERT_TRUE(ethtool_set(kNs, "krrx0", ETHTOOL_STSO, 0));
    ASSERT_TRUE(ethtool_set("", "eth0", ETHTOOL_SGRO, 1));
  }
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(30, kLocal4, kPeer4, 22000, 22001)));
  ASSERT_EQ(0, dev_.open_chan(ccb_v6(31, kLocal6, kPeer6, 22010, 22011)));
  UdpSender from4(kNs, kPeer4, 22001), from6(kNs, kPeer6, 22011);
  ASSERT_TRUE(from4.ok() && from6.ok()) << strerror(errno);
  const std::string p4 = payload(160, '4'), p6 = payload(172, '6');
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(from4.send_to(kLocal4, 22000, p4));
    ASSERT_TRUE(from6.send_to(kLocal6, 22010, p6));
  }
  ASSERT_TRUE(wait_qlen(30, 3));
  ASSERT_TRUE(wait_qlen(31, 3));
  in6_addr peer6{};
  inet_pton(AF_INET6, kPeer6, &peer6);
  uint32_t peer6_low;
  memcpy(&peer6_low, peer6.s6_addr + 12, 4);
  std::vector<RecvRecord> recs = collect_all();
  ASSERT_EQ(6u, recs.size());
  for (const RecvRecord& r : recs) {
    if (r.id == 30) {
      EXPECT_EQ(ipv4(kPeer4), r.saddr);
      EXPECT_EQ(22001u, r.sport);
      EXPECT_EQ(p4, r.payload);
    } else {
      EXPECT_EQ(31u, r.id);
      EXPECT_EQ(peer6_low, r.saddr);
      EXPECT_EQ(22011u, r.sport);
      EXPECT_EQ(p6, r.payload);
    }
  }
  EXPECT_EQ(3u, chan_stat(30).collected);
  EXPECT_EQ(3u, chan_stat(31).collected);
}

INSTANTIATE_TEST_SUITE_P(Paths, RealSenders, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Hook" : "Backlog"; });

// Channels of the frame tests: 40 (IPv4, port 23000), 41 (IPv6, 23010), 42 (IPv4 on the L2TP
// port 1701).
class FrameTest : public VethRecvTest {
 protected:
  void SetUp() override {
    VethRecvTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(40, kLocal4, kPeer4, 23000, 23001)));
    ASSERT_EQ(0, dev_.open_chan(ccb_v6(41, kLocal6, kPeer6, 23010, 23011)));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(42, kLocal4, kPeer4, 1701, 1701)));
    inject_ = std::make_unique<Injector>(kNs, "krrx0");
    ASSERT_TRUE(inject_->ok()) << strerror(errno);
    mac_ = mac_of("eth0");
    ASSERT_EQ(17u, mac_.size());
    settle_totals();
  }
  std::string v4(uint16_t dport, const std::string& p) {
    return ipv4_udp(ipv4(kPeer4), ipv4(kLocal4), 23001, dport, p);
  }
  std::string v6(const std::string& p) { return ipv6_udp(kPeer6, kLocal6, 23011, 23010, p); }
  std::string eth(uint16_t type) { return eth_header(mac_, type); }
  std::unique_ptr<Injector> inject_;
  std::string mac_;
};

struct FrameCase {
  std::string name;
  std::string frame;
  uint32_t chan;       // 0: handed back as not for the module (other_drop)
  std::string record;  // the record's payload when queued
};

// An L2TP packet carrying PPP, an inner IPv4 header of ihl words and protocol proto, an inner
// UDP header and inner; l2tp_first is the first L2TP byte (0x40: the 8-byte header).
std::string l2tp(uint8_t l2tp_first, uint8_t ihl, uint8_t proto, const std::string& inner) {
  std::string s;
  s += char(l2tp_first);
  s += std::string(l2tp_first & 0x40 ? 7 : 5, '\x01');
  s += std::string("\xff\x03\x00\x21", 4);
  std::string ip(20, '\0');
  ip[0] = char(0x40 | ihl);
  ip[9] = char(proto);
  s += ip;
  s += std::string("\x30\x39\x30\x3a\x00\x10\x00\x00", 8);
  return s + inner;
}

TEST_F(FrameTest, MalformedFramesAreHandedBackAndValidOnesQueued) {
  const std::string p = payload(40, 'f');
  const std::string good = v4(23000, p);
  auto with = [](std::string s, size_t at, uint8_t v) {
    s[at] = char(v);
    return s;
  };
  auto tot = [](std::string s, uint16_t len) {
    s[2] = char(len >> 8);
    s[3] = char(len);
    return s;
  };
  auto plen6 = [](std::string s, uint16_t len) {
    s[4] = char(len >> 8);
    s[5] = char(len);
    return s;
  };
  const std::string inner = payload(24, 'i');
  const std::string l2_ok = l2tp(0x02, 5, 17, inner), l2_len = l2tp(0x42, 5, 17, inner);
  const std::string l2_short = l2_ok.substr(0, 6 + 4 + 19);
  const std::string l2_ihl_big = l2tp(0x02, 15, 17, payload(8, 'x'));
  const std::string l2_ihl_small = l2tp(0x02, 4, 17, inner), l2_tcp = l2tp(0x02, 5, 6, inner);
  const std::vector<FrameCase> cases = {
      {"valid", eth(0x0800) + good, 40, p},
      {"ethernet header only", eth(0x0800), 0, ""},
      {"ten bytes of IPv4", eth(0x0800) + good.substr(0, 10), 0, ""},
      {"IHL 4", eth(0x0800) + with(good, 0, 0x44), 0, ""},
      {"IHL beyond the total length", eth(0x0800) + with(v4(23000, payload(20, 'h')), 0, 0x4F), 0, ""},
      {"version 6 in an IPv4 frame", eth(0x0800) + with(good, 0, 0x65), 0, ""},
      {"total length beyond the frame", eth(0x0800) + tot(good, uint16_t(good.size() + 1)), 0, ""},
      {"total length below the headers", eth(0x0800) + tot(good, 27), 0, ""},
      {"total length below the frame", eth(0x0800) + good + std::string(20, 'J'), 40, p},
      {"more fragments", eth(0x0800) + with(good, 6, 0x20), 0, ""},
      {"fragment offset", eth(0x0800) + with(good, 7, 0x01), 0, ""},
      {"TCP", eth(0x0800) + with(good, 9, 6), 0, ""},
      {"runt 802.1Q tag", eth(0x8100) + std::string("\x00\x05", 2), 0, ""},
      {"802.1Q with IPv4", eth(0x8100) + vlan_tag(5, 0x0800) + good, 40, p},
      {"802.1Q with a short IPv4 header", eth(0x8100) + vlan_tag(5, 0x0800) + good.substr(0, 12), 0, ""},
      {"802.1Q with ARP", eth(0x8100) + vlan_tag(5, 0x0806) + std::string(28, '\0'), 0, ""},
      {"other host", eth_header("02:00:00:00:00:99", 0x0800) + good, 0, ""},
      {"IPv6", eth(0x86DD) + v6(p), 41, p},
      {"IPv6 ten bytes", eth(0x86DD) + v6(p).substr(0, 10), 0, ""},
      {"IPv6 payload length 7", eth(0x86DD) + plen6(v6(p), 7), 0, ""},
      {"IPv6 payload length beyond the frame", eth(0x86DD) + plen6(v6(p), 49), 0, ""},
      {"IPv6 over 802.1Q", eth(0x8100) + vlan_tag(5, 0x86DD) + v6(p), 41, p},
      {"L2TP", eth(0x0800) + v4(1701, l2_ok), 42, inner},
      {"L2TP with its length field", eth(0x0800) + v4(1701, l2_len), 42, inner},
      {"L2TP shorter than the inner header", eth(0x0800) + v4(1701, l2_short), 42, l2_short},
      {"L2TP inner IHL beyond the payload", eth(0x0800) + v4(1701, l2_ihl_big), 42, l2_ihl_big},
      {"L2TP inner IHL 4", eth(0x0800) + v4(1701, l2_ihl_small), 42, l2_ihl_small},
      {"L2TP carrying TCP", eth(0x0800) + v4(1701, l2_tcp), 42, l2_tcp},
      {"L2TP without payload", eth(0x0800) + v4(1701, ""), 42, ""},
  };
  const Totals start = totals();
  long long drops = 0;
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(inject_->send(c.frame)) << strerror(errno);
    if (c.chan) {
      ASSERT_TRUE(wait_qlen(c.chan, 1));
      std::vector<RecvRecord> recs = collect_all();
      ASSERT_EQ(1u, recs.size());
      EXPECT_EQ(c.chan, recs[0].id);
      EXPECT_EQ(c.record, recs[0].payload);
      EXPECT_EQ(c.chan == 41 ? 23011u : 23001u, recs[0].sport);
    } else {
      drops++;
      for (int i = 0; i < 500 && totals().drops - start.drops < drops; i++) sleep_ms(10);
      EXPECT_EQ(drops, totals().drops - start.drops);
    }
  }
  settle_totals();
  const Totals end = totals();
  EXPECT_EQ(drops, end.drops - start.drops);
  EXPECT_EQ(0, end.other - start.other);
  EXPECT_EQ(0, end.queue);
}

// The rate limiter counts only packets whose IPv4 header holds together.
TEST_F(FrameTest, RateLimiterSeesOnlyValidatedIpv4) {
  kr_iprule rule{1, 23000, 0, 0, 1000, 0};
  ASSERT_EQ(0, dev_.ioctl_ptr(RTP_IOC_IPRULE, &rule));
  std::string good = v4(23000, payload(40, 'v'));
  std::string bad_ihl = good, short_tot = good, fragment = good;
  bad_ihl[0] = 0x44;
  short_tot[3] = 27;
  fragment[6] = 0x20;
  for (const std::string& f : {bad_ihl, short_tot, fragment, good.substr(0, 24)})
    ASSERT_TRUE(inject_->send(eth(0x0800) + f));
  ASSERT_TRUE(inject_->send(eth(0x86DD) + v6(payload(40, 'w'))));
  settle_totals();
  EXPECT_EQ(0, param("pkt_count"));
  ASSERT_TRUE(inject_->send(eth(0x0800) + good));
  ASSERT_TRUE(wait_qlen(40, 1));
  EXPECT_EQ(1, param("pkt_count"));
}

// Some thousands of random frames, most of them near-valid packets to the channels' ports, bent
// at random: nothing breaks, and every record holds bytes of a frame that was sent.
TEST_F(FrameTest, RandomFramesNeverLeakBytes) {
  std::mt19937 rng(20240611);
  std::vector<std::string> sent;
  size_t checked = 0;
  // Each record's payload must lie whole inside one frame that was sent.
  auto check = [&](const std::vector<RecvRecord>& recs) {
    for (const RecvRecord& r : recs) {
      ASSERT_TRUE(r.id == 40 || r.id == 41 || r.id == 42) << r.id;
      ASSERT_LE(r.len, KR_RECV_MAX_PAYLOAD);
      bool found = false;
      for (auto f = sent.rbegin(); f != sent.rend() && !found; ++f) found = f->find(r.payload) != std::string::npos;
      EXPECT_TRUE(found) << "record of channel " << r.id << ", " << r.len << " bytes";
      checked++;
    }
  };
  const uint16_t ports[] = {23000, 23010, 1701, 23005};
  for (int i = 0; i < 3000; i++) {
    const uint16_t port = ports[rng() % 4];
    std::string body = payload(rng() % 460, char(rng()));
    std::string pkt;
    switch (rng() % 5) {
      case 0:
        pkt = eth(0x0800) + v4(port, body);
        break;
      case 1:
        pkt = eth(0x8100) + vlan_tag(7, 0x0800) + v4(port, body);
        break;
      case 2:
        pkt = eth(0x86DD) + ipv6_udp(kPeer6, kLocal6, 23011, port, body);
        break;
      case 3:
        pkt = eth(0x0800) + v4(1701, l2tp(uint8_t(rng()), uint8_t(rng() % 16), 17, body));
        break;
      default:
        pkt = eth(uint16_t(rng())) + body;
        break;
    }
    for (int flips = int(rng() % 4); flips > 0 && pkt.size() > 14; flips--)
      pkt[14 + rng() % (pkt.size() - 14)] = char(rng());
    if (rng() % 3 == 0) pkt.resize(14 + rng() % (pkt.size() - 13));
    if (rng() % 5 == 0) pkt += payload(rng() % 40, 'z');
    ASSERT_TRUE(inject_->send(pkt));
    sent.push_back(std::move(pkt));
    if (i % 100 == 99) {
      ASSERT_NO_FATAL_FAILURE(check(collect_all()));
    }
  }
  settle_totals();
  ASSERT_NO_FATAL_FAILURE(check(collect_all()));
  EXPECT_GT(checked, 0u);
}

// A flood from the peer towards open channels and other ports while the module is unloaded and
// loaded again, three times.
TEST_F(VethRecvTest, LoadAndUnloadUnderAFlood) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  dev_.close();
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    UdpSender from(kNs, kPeer4, 24001);
    const std::string p = payload(160, 'F');
    for (uint32_t i = 0; !stop; i++) from.send_to(kLocal4, uint16_t(24000 + i % 4), p);
  });
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, vmtest::unload_module("kestrun"));
    sleep_ms(50);
    ASSERT_EQ(0, vmtest::load_module(vmtest::kKestrunModule));
    ASSERT_TRUE(set_param("rtp_selfcheck", "1"));
    ASSERT_TRUE(set_param("debug_level", "2"));
    ASSERT_TRUE(dev_.open(KR_REGION_SIZE));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(50, kLocal4, kPeer4, 24000, 24001)));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(51, kLocal4, kPeer4, 24002, 24001)));
    ASSERT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 1));
    sleep_ms(300);
    dev_.ioctl(RTP_IOC_SET_QUEUE, 0);
    EXPECT_GT(chan_stat(50).collected + chan_stat(50).qlen, 0u);
    dev_.close();
  }
  stop = true;
  flood.join();
  ASSERT_TRUE(vmtest::module_loaded("kestrun"));
}

}  // namespace
}  // namespace krtest
