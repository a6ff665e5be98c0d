// SPDX-License-Identifier: MIT
// The channel table: open, re-open, close, change remote; the counters; the port hash and the
// active list (checked by the module's self-check after every change); the IPv6 open rules.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kr_support.h"

namespace krtest {
namespace {

class ChannelTest : public KestrunTest {
 protected:
  void SetUp() override {
    KestrunTest::SetUp();
    ASSERT_TRUE(dev_.open(0x1000));
  }
  uint16_t flags(uint32_t id) {
    ccb b;
    EXPECT_TRUE(dev_.get_ccb(id, &b));
    return b.flags;
  }
  Dev dev_;
};

TEST_F(ChannelTest, OpenAndCloseCountRtpAndRtcp) {
  const long long opens = param("rtp_open_count"), closes = param("rtp_close_count");
  for (uint32_t id : {511u, 512u, 1024u})
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(id, "127.0.0.1", "127.0.0.1", uint16_t(20000 + id), 9)));
  EXPECT_EQ(1, param("rtp_channels"));
  EXPECT_EQ(2, param("rtcp_channels"));
  EXPECT_EQ(opens + 3, param("rtp_open_count"));
  EXPECT_EQ(KR_CCB_OPEN | KR_CCB_ROUTED, flags(1024));
  for (uint32_t id : {511u, 512u, 1024u}) EXPECT_EQ(0, dev_.close_chan(id));
  EXPECT_EQ(0, dev_.close_chan(512));  // already closed: nothing done
  EXPECT_EQ(0, param("rtp_channels"));
  EXPECT_EQ(0, param("rtcp_channels"));
  EXPECT_EQ(closes + 3, param("rtp_close_count"));
  // Close keeps what open copied; only the flags go.
  ccb b;
  ASSERT_TRUE(dev_.get_ccb(511, &b));
  EXPECT_EQ(0, b.flags);
  EXPECT_EQ(20511, b.sport);
  EXPECT_EQ(ipv4("127.0.0.1"), b.daddr);
  EXPECT_EQ(-EINVAL, dev_.open_chan(ccb_v4(1025, "", "127.0.0.1", 1, 2)));
  EXPECT_EQ(-EINVAL, dev_.close_chan(1025));
}

TEST_F(ChannelTest, ReopenWithinEightHoursClosesAndOpensAgain) {
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(5, "", "127.0.0.1", 21005, 9)));
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(5, "", "127.0.0.1", 21006, 9)));
  EXPECT_EQ(1, param("reopen_channels"));
  EXPECT_EQ(1, param("rtp_channels"));
  EXPECT_TRUE(log_.contains("rtp_open_chan: 5 was opened 0 seconds"));
  EXPECT_TRUE(log_.contains("sport:21005,dport:9,reopen count:1."));
  ccb b;
  ASSERT_TRUE(dev_.get_ccb(5, &b));
  EXPECT_EQ(21006, b.sport);  // filed under its new port (self-check)
}

struct ClockCase {
  const char* name;
  uint32_t open_at;  // module clock (ms) at the first open
  uint32_t reopen_at;
  int result;
};

// The age of a channel is a difference of the 32-bit millisecond clock, right across its wrap.
// The clock keeps ticking between setting it and the open, so the cases near eight hours stay
// two seconds clear of the limit.
TEST_F(ChannelTest, ReopenAgeRule) {
  constexpr uint32_t kEightHours = 28800000u;
  const ClockCase cases[] = {
      {"minute", 1000000u, 1060000u, 0},
      {"just under eight hours", 1000000u, 1000000u + kEightHours - 2000u, 0},
      {"eight hours", 1000000u, 1000000u + kEightHours + 2000u, -EBUSY},
      {"across the wrap", 0xFFFFF000u, 0x1000u, 0},
      {"eight hours across the wrap", 0xFFFF0000u, 0xFFFF0000u + kEightHours + 2000u, -EBUSY},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set_param("running_timestamp", std::to_string(c.open_at)));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(6, "", "127.0.0.1", 21010, 9)));
    ASSERT_TRUE(set_param("running_timestamp", std::to_string(c.reopen_at)));
    EXPECT_EQ(c.result, dev_.open_chan(ccb_v4(6, "", "127.0.0.1", 21011, 9)));
    ccb b;
    ASSERT_TRUE(dev_.get_ccb(6, &b));
    EXPECT_EQ(KR_CCB_OPEN | KR_CCB_ROUTED, b.flags);
    EXPECT_EQ(c.result ? 21010 : 21011, b.sport);  // a refused re-open leaves the channel as it was
    ASSERT_EQ(0, dev_.close_chan(6));
  }
  EXPECT_EQ(5, param("reopen_channels"));
}

struct FlagCase {
  const char* name;
  ccb blk;
  int result;
  uint16_t flags;  // of the record afterwards
};

// Bit 0 comes only from linking the channel, bit 1 only from routing it: a failed open never
// leaves a half-linked channel, whatever flags the block carried.
TEST_F(ChannelTest, OpenSetsOpenAndRoutedBitsItself) {
  const FlagCase cases[] = {
      {"routed", ccb_v4(40, "", "127.0.0.1", 21040, 9, 0, 0x7), 0, 0x7},
      {"plain", ccb_v4(41, "", "127.0.0.1", 21041, 9, 0, 0x0), 0, 0x3},
      {"no route", ccb_v4(42, "", "203.0.113.9", 21042, 9, 0, 0x3), -ENETUNREACH, 0x0},
      {"no route, bit 2", ccb_v4(43, "", "203.0.113.9", 21043, 9, 0, 0x6), -ENETUNREACH, 0x4},
      {"foreign source", ccb_v4(44, "198.51.100.7", "127.0.0.1", 21044, 9, 0, 0x3), -ENETUNREACH, 0x0},
      {"v6 zero prefix", ccb_v6(45, "::1", "::1", 21045, 9, 0, 0x3), -1, 0x0},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    const long long open_before = param("rtp_channels");
    EXPECT_EQ(c.result, dev_.open_chan(c.blk));
    EXPECT_EQ(c.flags, flags(c.blk.chan_id));
    EXPECT_EQ(open_before + (c.result == 0), param("rtp_channels"));
  }
  EXPECT_TRUE(log_.contains("rtp_reroute: ip_route_connect returns -101,chanid:42"));
  EXPECT_TRUE(log_.contains("chanid:[45] kccb ipv6 daddr error:::1"));
}

struct V6Case {
  const char* name;
  const char* daddr;
  int result;
};

TEST_F(ChannelTest, Ipv6OpenRules) {
  LoAddr6 local("2001:db8:7::1");
  ASSERT_TRUE(local.ok());
  const V6Case cases[] = {
      {"routed", "2001:db8:7::1", 0},
      {"loopback", "::1", -1},
      {"mapped v4", "::ffff:127.0.0.1", -1},
      {"no route", "2001:db8:99::1", -ENETUNREACH},
  };
  uint32_t id = 60;
  for (const V6Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, dev_.open_chan(ccb_v6(id, "2001:db8:7::1", c.daddr, 21060, 9)));
    id++;
  }
  // The record keeps the addresses in network order.
  ccb b;
  ASSERT_TRUE(dev_.get_ccb(60, &b));
  in6_addr want{};
  inet_pton(AF_INET6, "2001:db8:7::1", &want);
  EXPECT_EQ(0, memcmp(want.s6_addr, b.daddr6.byte, 16));
  EXPECT_EQ(0, memcmp(want.s6_addr, b.saddr6.byte, 16));
  EXPECT_EQ(0u, b.daddr);
  EXPECT_EQ(KR_CCB_OPEN | KR_CCB_ROUTED, b.flags);
  EXPECT_TRUE(log_.contains("ip6 route error -101"));
}

// Channels sharing a bucket, moved between buckets by the port command and the raw write.
TEST_F(ChannelTest, PortHashFollowsLocalPort) {
  ASSERT_EQ(1, param("rtp_selfcheck"));
  const uint16_t port = 31000;
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(1, "", "127.0.0.1", port, 9)));
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(2, "", "127.0.0.1", port, 9)));
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(3, "", "127.0.0.1", port + 1025, 9)));
  ASSERT_EQ(0, dev_.close_chan(1));  // only its own entry leaves the bucket
  EXPECT_EQ(0, dev_.pair(RTP_IOC_SET_SPORT, 2, 0x10000 + 32000));
  uint32_t got = 0;
  EXPECT_EQ(0, dev_.pair(RTP_IOC_GET_SPORT, 2, 0, &got));
  EXPECT_EQ(32000u, got);

  // The raw write copies the block but keeps the record's id and its open/routed bits.
  ccb raw;
  ASSERT_TRUE(dev_.get_ccb(3, &raw));
  raw.sport = 33000;
  raw.flags = 0x4;
  ASSERT_EQ(0, dev_.ioctl_ptr(RTP_IOC_SET_CCB, &raw));
  ccb back;
  ASSERT_TRUE(dev_.get_ccb(3, &back));
  EXPECT_EQ(3u, back.chan_id);
  EXPECT_EQ(33000, back.sport);
  EXPECT_EQ(0x4 | KR_CCB_OPEN | KR_CCB_ROUTED, back.flags);
  // A closed channel written raw stays closed.
  raw.chan_id = 1;
  raw.flags = KR_CCB_OPEN | KR_CCB_ROUTED;
  ASSERT_EQ(0, dev_.ioctl_ptr(RTP_IOC_SET_CCB, &raw));
  EXPECT_EQ(0, flags(1));
  EXPECT_EQ(2, param("rtp_channels"));
  for (uint32_t id : {2u, 3u}) EXPECT_EQ(0, dev_.close_chan(id));
}

TEST_F(ChannelTest, ChangeRemoteThroughThePairCommands) {
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(8, "", "127.0.0.1", 21080, 9)));
  ASSERT_TRUE(set_param("rtp_log_level", "6"));
  Kmsg log;
  EXPECT_EQ(0, dev_.pair(RTP_IOC_SET_DADDR, 8, ipv4("127.0.0.1")));  // same: not routed
  EXPECT_EQ(0u, log.count("rtp_reroute begin:chanid:[8]"));
  EXPECT_EQ(0, dev_.pair(RTP_IOC_SET_DADDR, 8, ipv4("127.0.0.2")));
  EXPECT_EQ(0, dev_.pair(RTP_IOC_SET_DPORT, 8, 0x20000 + 4000));
  EXPECT_EQ(2u, log.count("rtp_reroute begin:chanid:[8]"));
  // An unreachable remote: the set succeeds, the route stays.
  EXPECT_EQ(0, dev_.pair(RTP_IOC_SET_DADDR, 8, ipv4("203.0.113.9")));
  EXPECT_TRUE(log.contains("ip_route_connect returns -101,chanid:8"));
  ccb b;
  ASSERT_TRUE(dev_.get_ccb(8, &b));
  EXPECT_EQ(ipv4("203.0.113.9"), b.daddr);
  EXPECT_EQ(4000, b.dport);
  EXPECT_EQ(KR_CCB_OPEN | KR_CCB_ROUTED, b.flags);
}

TEST_F(ChannelTest, ReleaseClosesEveryChannel) {
  const long long closes = param("rtp_close_count");
  for (uint32_t id = 100; id < 110; id++)
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(id, "", "127.0.0.1", uint16_t(22000 + id), 9)));
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(100, "", "127.0.0.1", 22100, 9)));  // a re-open
  EXPECT_EQ(1, param("reopen_channels"));
  ASSERT_TRUE(set_param("testid", "101"));
  dev_.close();
  EXPECT_EQ(closes + 11, param("rtp_close_count"));
  EXPECT_EQ(0, param("rtp_channels"));
  EXPECT_EQ(0, param("reopen_channels"));
  EXPECT_EQ(0, param("testid"));
  EXPECT_TRUE(log_.contains("rtp chan id:101,rx ok:0,tx ok:0,tx err:0,tx drop:0"));
}

}  // namespace
}  // namespace krtest
