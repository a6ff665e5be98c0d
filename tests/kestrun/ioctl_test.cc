// SPDX-License-Identifier: MIT
// The ioctl command set: every command of the table, the unsupported numbers, bad pointers and
// channel ids above 1024.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "kr_support.h"

namespace krtest {
namespace {

// Each test starts with one open channel, number 12, on loopback ports 30000 and 30001; the
// expected counts, flags and first port readings rest on it.
class IoctlTest : public KestrunTest {
 protected:
  void SetUp() override {
    KestrunTest::SetUp();
    ASSERT_TRUE(dev_.open(0x1000));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(12, "127.0.0.1", "127.0.0.1", 30000, 30001)));
  }
  Dev dev_;
};

// Memory whose first size bytes end right at an unmapped page, and a read-only page.
class Edge {
 public:
  Edge() {
    long page = sysconf(_SC_PAGESIZE);
    base_ = static_cast<uint8_t*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    page_ = size_t(page);
    munmap(base_ + page_, page_);
    mprotect(base_ + 2 * page_, page_, PROT_READ);
  }
  ~Edge() {
    munmap(base_, page_);
    munmap(base_ + 2 * page_, page_);
  }
  // size bytes holding src, followed by unmapped memory.
  void* before_hole(const void* src, size_t size) {
    uint8_t* p = base_ + page_ - size;
    memcpy(p, src, size);
    return p;
  }
  const void* read_only() const { return base_ + 2 * page_; }

 private:
  uint8_t* base_;
  size_t page_;
};

struct ValueCase {
  const char* name;
  unsigned long cmd;
  unsigned long arg;
  long result;
};

TEST_F(IoctlTest, ValueCommands) {
  dev_.close();
  ASSERT_NO_FATAL_FAILURE(reload_and_set_up());
  const ValueCase cases[] = {
      {"close closed", RTP_IOC_CLOSE_CHAN, 5, 0},
      {"close id 1025", RTP_IOC_CLOSE_CHAN, 1025, -EINVAL},
      {"reroute", RTP_IOC_REROUTE, 12, 0},
      {"reroute id 1025", RTP_IOC_REROUTE, 1025, 0},
      {"flush", RTP_IOC_FLUSH, 0, 0},
      {"collect", RTP_IOC_COLLECT, 0, 0},
      {"iprule max", RTP_IOC_IPRULE_MAX, 30, 0},
      {"ipblock max", RTP_IOC_IPBLOCK_MAX, 30, 0},
      {"iptab change", RTP_SET_IPTAB_CHANGE, 0, 0},
      {"delete block", RTP_IOC_DEL_IPBLOCK, 1, 0},
      {"poll off", RTP_IOC_SET_POLL, 0x100, 0},
      {"queue off", RTP_IOC_SET_QUEUE, 0x200, 0},
      {"close", RTP_IOC_CLOSE_CHAN, 12, 0},
      {"unsupported 0x4004A102", 0x4004A102, 12, -EINVAL},
      {"unsupported 0x4004A103", 0x4004A103, 12, -EINVAL},
      {"unsupported 0x4008A111", 0x4008A111, 0, -EINVAL},
      {"unsupported 0x4004A1FF", 0x4004A1FF, 0, -EINVAL},
      {"unsupported 0", 0, 0, -EINVAL},
      {"unsupported other type", 0x4004B105, 0, -EINVAL},
  };
  for (const ValueCase& c : cases) EXPECT_EQ(c.result, dev_.ioctl(c.cmd, c.arg)) << c.name;
  EXPECT_EQ(0, param("rtp_use_poll"));  // low 8 bits of the value
  EXPECT_EQ(0, param("rtp_use_queue"));
  EXPECT_EQ(0, param("rtp_channels"));
  EXPECT_TRUE(log_.contains("kestrun: ioctl unsupported (cmd=1074045186)"));
  EXPECT_TRUE(log_.contains("kestrun: set rtp queue flag=0,type : ioctl"));
}

// The id to close is the whole argument, as wide as the architecture's unsigned long (32 bits on
// the appliance's ARM): a value whose low bits name the open channel 12 is refused and leaves
// it open; only 12 itself closes it.
TEST_F(IoctlTest, CloseTakesTheWholeArgument) {
  // The first two values keep 12 in their low 16 bits, so a handler that cut the argument to 16
  // bits would close the channel.
  std::vector<unsigned long> wide = {0x8000000Cul, 0x0001000Cul, ~0ul};
#if ULONG_MAX > 0xFFFFFFFFul
  // Its low 32 bits are 12. The guard is needed because shifting a 32-bit long by 32 is undefined.
  wide.push_back((1ul << 32) | 12);
#endif
  for (unsigned long arg : wide) {
    SCOPED_TRACE(testing::Message() << std::hex << arg);
    EXPECT_EQ(-EINVAL, dev_.ioctl(RTP_IOC_CLOSE_CHAN, arg));
    EXPECT_EQ(1, param("rtp_channels"));
  }
  EXPECT_EQ(0, dev_.ioctl(RTP_IOC_CLOSE_CHAN, 12));
  EXPECT_EQ(0, param("rtp_channels"));
}

TEST_F(IoctlTest, ProbeWritesOneByte) {
  uint8_t b[2] = {0, 0x77};
  EXPECT_EQ(0, dev_.ioctl_ptr(RTP_IOC_PROBE, b));
  EXPECT_EQ(10, b[0]);
  EXPECT_EQ(0x77, b[1]);
  EXPECT_EQ(-EFAULT, dev_.ioctl_ptr(RTP_IOC_PROBE, bad_ptr()));
}

// stored is what the get returns after value was set. They differ where only 16 bits are kept:
// 0x12345 comes back as 0x2345 and 0x10020 as 0x20.
struct PairCase {
  unsigned long set, get;
  uint32_t value, stored;
};

TEST_F(IoctlTest, PairCommands) {
  const PairCase cases[] = {
      {RTP_IOC_SET_SADDR, RTP_IOC_GET_SADDR, ipv4("127.0.0.1"), ipv4("127.0.0.1")},
      {RTP_IOC_SET_DADDR, RTP_IOC_GET_DADDR, ipv4("127.0.0.3"), ipv4("127.0.0.3")},
      {RTP_IOC_SET_SPORT, RTP_IOC_GET_SPORT, 0x12345, 0x2345},
      {RTP_IOC_SET_DPORT, RTP_IOC_GET_DPORT, 0xABCDE, 0xBCDE},
      {RTP_IOC_SET_QLIMIT, RTP_IOC_GET_QLIMIT, 0x10020, 0x20},
  };
  uint32_t got = 0;
  // Read before any set: the port is the one SetUp opened with, and 50 is the limit of a channel
  // for which ccb_v4 named none.
  EXPECT_EQ(0, dev_.pair(RTP_IOC_GET_SPORT, 12, 0, &got));
  EXPECT_EQ(30000u, got);
  EXPECT_EQ(0, dev_.pair(RTP_IOC_GET_QLIMIT, 12, 0, &got));
  EXPECT_EQ(50u, got);
  Edge edge;
  for (const PairCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.set);
    EXPECT_EQ(0, dev_.pair(c.set, 12, c.value));
    EXPECT_EQ(0, dev_.pair(c.get, 12, 0, &got));
    EXPECT_EQ(c.stored, got);
    for (unsigned long cmd : {c.set, c.get}) {
      EXPECT_EQ(-EINVAL, dev_.pair(cmd, 1025, 0));
      EXPECT_EQ(-EFAULT, dev_.ioctl_ptr(cmd, bad_ptr()));
      kr_pair p{12, 0};
      EXPECT_EQ(-EFAULT, dev_.ioctl_ptr(cmd, edge.before_hole(&p, 4)));  // half a pair
    }
    // A get must write its answer back: read-only memory is refused.
    EXPECT_EQ(-EFAULT, dev_.ioctl_ptr(c.get, edge.read_only()));
  }
  ccb b;
  ASSERT_TRUE(dev_.get_ccb(12, &b));
  EXPECT_EQ(0x2345, b.sport);
  EXPECT_EQ(0xBCDE, b.dport);
  EXPECT_EQ(KR_CCB_OPEN | KR_CCB_ROUTED, b.flags);
}

// The channel-block commands copy 60 bytes whatever the number encodes.
TEST_F(IoctlTest, ChannelBlockCommandsReadWholeBlocks) {
  Edge edge;
  // No call below may succeed with this block: had one opened channel 13, the final count would be
  // 2.
  const ccb blk = ccb_v4(13, "", "127.0.0.1", 30002, 30003);
  for (unsigned long cmd : {RTP_IOC_OPEN_CHAN, RTP_IOC_SET_CCB, RTP_IOC_GET_CCB, RTP_IOC_SET_FORWARD}) {
    SCOPED_TRACE(testing::Message() << std::hex << cmd);
    EXPECT_EQ(-EFAULT, dev_.ioctl_ptr(cmd, bad_ptr()));
    if (cmd != RTP_IOC_GET_CCB) {
      // The first KR_CCB_V4_SIZE bytes are readable and the rest is in the hole, so a handler that
      // stopped at the shorter size would not fail.
      EXPECT_EQ(-EFAULT, dev_.ioctl_ptr(cmd, edge.before_hole(&blk, KR_CCB_V4_SIZE)));
    }
    ccb far = blk;
    far.chan_id = 1025;
    EXPECT_EQ(-EINVAL, dev_.ioctl_ptr(cmd, &far));
  }
  EXPECT_EQ(-EFAULT, dev_.ioctl_ptr(RTP_IOC_GET_CCB, edge.read_only()));
  ccb id_only{};
  id_only.chan_id = 12;
  // The block ends exactly at the hole, so success shows that neither the read nor the write back
  // goes past KR_CCB_SIZE bytes.
  EXPECT_EQ(0, dev_.ioctl_ptr(RTP_IOC_GET_CCB, edge.before_hole(&id_only, KR_CCB_SIZE)));
  EXPECT_EQ(1, param("rtp_channels"));  // only channel 12
}

struct ForwardCase {
  uint32_t fwd;
  uint16_t flags;
  bool deliver;  // flags bit 2 afterwards
};

TEST_F(IoctlTest, SetForwarding) {
  // Delivery needs both a nonzero channel and nonzero flags, and 0x10 serves although bit 0 is
  // clear. The second row also switches off what the first switched on.
  const ForwardCase cases[] = {{9, 1, true}, {0, 1, false}, {9, 0, false}, {4000, 0x10, true}};
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(c.fwd);
    ccb f{};
    f.chan_id = 12;
    f.bound_dev_if = c.fwd;  // the forward channel sits at offset 4
    f.flags = c.flags;
    EXPECT_EQ(0, dev_.ioctl_ptr(RTP_IOC_SET_FORWARD, &f));
    ccb b;
    ASSERT_TRUE(dev_.get_ccb(12, &b));
    EXPECT_EQ(c.deliver, (b.flags & KR_CCB_FWD_DELIVER) != 0);
    // The mask leaves out the delivery bit, which changes between rows; open and routed must
    // survive each change.
    EXPECT_EQ(KR_CCB_OPEN | KR_CCB_ROUTED, b.flags & 3);
    EXPECT_TRUE(log_.contains("rtp_set_forwarding:" + std::to_string(c.fwd)));
  }
}

TEST_F(IoctlTest, LayoutCommands) {
  dev_.close();
  ASSERT_NO_FATAL_FAILURE(reload_and_set_up());
  EXPECT_EQ(-EFAULT, dev_.ioctl(RTP_IOC_MULTI_QUEUE, 1));
  EXPECT_TRUE(log_.contains("kestrun: set multi event queue, not supported"));
  kr_capability cap{1, 2, {3, 4, 5, 6}};
  const kr_capability sent = cap;
  EXPECT_EQ(-EFAULT, dev_.ioctl_ptr(RTP_IOC_V6_CAP, bad_ptr()));
  EXPECT_EQ(0, dev_.ioctl_ptr(RTP_IOC_V6_CAP, &cap));
  EXPECT_EQ(0, memcmp(&sent, &cap, sizeof cap));
  EXPECT_EQ(KR_METHOD_V6, param("method_type"));
  EXPECT_TRUE(log_.contains("kestrun: Support ipv6 ccb type=1,version=2,info=3,4,5,6, method old:0x00, new:0x0A"));
  EXPECT_EQ(0, dev_.ioctl(RTP_IOC_MULTI_QUEUE, 1));
  EXPECT_EQ(KR_METHOD_V6_MULTI, param("method_type"));
  EXPECT_TRUE(log_.contains("kestrun: set multi event queue flag=1, method : 0x0E"));
  EXPECT_EQ(-EFAULT, dev_.ioctl(RTP_IOC_MULTI_QUEUE, 1));  // only from 0x0A
  EXPECT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 1));
  EXPECT_TRUE(log_.contains("kestrun: set rtp queue flag=1,type : queue"));
  EXPECT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 0));
}

TEST_F(IoctlTest, IpRuleCommandReadsItsBlock) {
  kr_iprule rule{1, 5060, 0, 1, 50, 0};
  EXPECT_EQ(0, dev_.ioctl_ptr(RTP_IOC_IPRULE, &rule));
  EXPECT_EQ(-EFAULT, dev_.ioctl_ptr(RTP_IOC_IPRULE, bad_ptr()));
  Edge edge;
  EXPECT_EQ(-EFAULT, dev_.ioctl_ptr(RTP_IOC_IPRULE, edge.before_hole(&rule, 20)));
}

}  // namespace
}  // namespace krtest
