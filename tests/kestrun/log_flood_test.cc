// SPDX-License-Identifier: MIT
// Log lines an application can repeat at will: under a flood of each (send records, commands,
// ioctls, opens and mappings, control-file writes) the kernel log keeps a bounded number of them,
// with their texts.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "kr_support.h"

namespace krtest {
namespace {

class LogFloodTest : public KestrunTest {
 protected:
  // A fresh module before and after: no earlier test has used a line's burst up, and no later
  // one finds it used up by the floods.
  void SetUp() override {
    ASSERT_TRUE(reload_kestrun_here());
    ASSERT_NO_FATAL_FAILURE(KestrunTest::SetUp());
    ASSERT_TRUE(dev_.open(KR_REGION_SIZE));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(12, "127.0.0.1", "127.0.0.1", 31800, 31801)));
    ASSERT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 1));
  }
  void TearDown() override {
    dev_.close();
    EXPECT_TRUE(reload_kestrun_here());
    KestrunTest::TearDown();
  }
  // Posts n commands of one code, as many at a time as the queue holds, and waits for them.
  void post_all(CmdQueue& q, uint32_t n, uint32_t code, const std::function<ccb(uint32_t)>& payload) {
    for (uint32_t i = 0; i < n; i++) {
      ccb blk = payload(i);
      q.stage(code, &blk, KR_CCB_V4_SIZE);
      if (i % 500 == 499 || i == n - 1) {
        q.publish();
        ASSERT_TRUE(q.wait_done());
      }
    }
  }
  Dev dev_;
};

struct FloodCase {
  const char* name;
  const char* text;  // what each line of the flood contains
  size_t burst;      // lines (of one site) the module lets through in 5 s
  std::function<void()> flood;
};

TEST_F(LogFloodTest, RepeatedLinesStayBounded) {
  vmtest::Fd sink(vmtest::udp_bound("", "127.0.0.1", 31801));
  ASSERT_TRUE(sink.ok());
  CmdQueue q(dev_, uint8_t(param("method_type")));
  constexpr uint32_t kRecords = 2000, kCommands = 300, kCalls = 300;
  // One record of channel 12 at offset 0, then kRecords more 80 bytes apart (a record with a
  // 4-byte payload): the walk steps over each bad one by the length of the last one sent.
  auto records_after_a_good_one = [&](uint32_t id) {
    memset(dev_.region() + KR_SEND_AREA, 0, KR_AREA_SIZE);
    uint32_t off = dev_.put_record(0, 12, "good");
    for (uint32_t i = 0; i < kRecords && id; i++) off = dev_.put_record(off, id, "bad!");
    EXPECT_EQ(0, queue_flush(q, kRecords + 1, 0));
  };
  auto any = [](uint32_t) { return ccb{}; };
  const FloodCase cases[] = {
      {"records naming a bad channel", "event rtp flush:bad chanid[5000,", 10, [&] { records_after_a_good_one(5000); }},
      {"records of length 0", "event rtp flush:bad data[", 10, [&] { records_after_a_good_one(0); }},
      {"flushes beyond the send area", "event rtp flush:cmd data error 524288", 10,
       [&] {
         post_all(q, kCommands, RTP_IOC_FLUSH, [](uint32_t) {
           ccb b{};
           b.chan_id = 1;                  // record count
           b.bound_dev_if = KR_AREA_SIZE;  // offset
           return b;
         });
       }},
      {"unsupported commands", "kestrun: unsupported event (cmd=4004a102)", 10,
       [&] { post_all(q, kCommands, 0x4004A102u, any); }},
      {"remotes without a route", "rtp_reroute: ip_route_connect returns -101,chanid:13", 10,
       [&] {
         post_all(q, kCommands, RTP_IOC_SET_CCB,
                  [](uint32_t i) { return ccb_v4(13, "", i % 2 ? "203.0.113.1" : "203.0.113.2", 31802, 31801); });
       }},
      {"traced commands", ") CMD (0x4004A106)", 100,
       [&] {
         ASSERT_TRUE(set_param("rtp_log_level", "9"));
         post_all(q, 2 * kCommands, RTP_IOC_COLLECT, any);
         ASSERT_TRUE(set_param("rtp_log_level", "3"));
       }},
      {"unsupported ioctls", "kestrun: ioctl unsupported (cmd=1074045186)", 10,
       [&] {
         for (uint32_t i = 0; i < kCalls; i++) dev_.ioctl(0x4004A102u, 0);
       }},
      {"forwarding set", "rtp_set_forwarding:7", 10,
       [&] {
         ccb f{};
         f.chan_id = 12;
         f.bound_dev_if = 7;
         for (uint32_t i = 0; i < kCalls; i++) EXPECT_EQ(0, dev_.ioctl_ptr(RTP_IOC_SET_FORWARD, &f));
       }},
      {"mappings beyond 2 MiB", "kestrun: ERROR: Request mmap size:2101248", 10,
       [&] {
         for (uint32_t i = 0; i < kCalls; i++)
           EXPECT_EQ(MAP_FAILED, mmap(nullptr, 0x201000, PROT_READ, MAP_SHARED, dev_.fd(), 0));
       }},
      {"control-file reports", ",outLanArpCnt:0,outLanPktCnt:0", 10,
       [&] {
         for (uint32_t i = 0; i < kCalls; i++) write_ctrl("TR");
       }},
      {"queue-length dumps", ",queue len:max ", 512,  // one dump of 512 lines
       [&] {
         for (int i = 0; i < 5; i++) write_ctrl("TQ");
       }},
      // Last: another open closes the fixture's channels.
      {"opens", "kestrun: opened", 10,
       [&] {
         for (uint32_t i = 0; i < kCalls; i++) {
           vmtest::Fd fd(open(vmtest::kKestrunDevice, O_RDWR | O_CLOEXEC));
           EXPECT_TRUE(fd.ok());
         }
       }},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    Kmsg log;
    const auto start = std::chrono::steady_clock::now();
    c.flood();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A burst in each 5-second window the flood touched.
    const size_t bound = c.burst * (2 + size_t(secs / 5));
    const size_t n = log.count(c.text);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, bound) << secs << " s";
  }
}

}  // namespace
}  // namespace krtest
