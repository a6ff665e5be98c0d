// SPDX-License-Identifier: MIT
// Several threads open, close, re-port and re-address channels through ioctl while another
// flushes their slots and the polling timer runs queued opens and closes: the table's
// self-check runs after every change, and the counters agree with the table at the end.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "kr_support.h"

namespace krtest {
namespace {

using ConcurrencyTest = KestrunTest;

constexpr uint32_t kIoctlChannels = 64;  // ids 0..63 through ioctl
constexpr uint32_t kQueueFirst = 512;    // ids 512..543 through the command queue (RTCP)
constexpr uint32_t kQueueChannels = 32;

TEST_F(ConcurrencyTest, OpenCloseWhileFlushing) {
  Dev dev;
  ASSERT_TRUE(dev.open(KR_REGION_SIZE));
  vmtest::Fd sink(vmtest::udp_bound("", "127.0.0.1", 30500));
  ASSERT_TRUE(sink.ok());
  ASSERT_EQ(0, dev.ioctl(RTP_IOC_SET_QUEUE, 1));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(1234u + unsigned(t));
      for (int i = 0; i < 400; i++) {
        uint32_t id = rng() % kIoctlChannels;
        uint16_t port = uint16_t(31000 + (rng() % 4) * 1025);  // few buckets, shared
        long r = 0;
        switch (rng() % 5) {
          case 0:
          case 1:
            r = dev.open_chan(ccb_v4(id, "", "127.0.0.1", port, 30500));
            break;
          case 2:
            r = dev.close_chan(id);
            break;
          case 3:
            r = dev.pair(RTP_IOC_SET_SPORT, id, port + 1);
            break;
          case 4:
            r = dev.pair(RTP_IOC_SET_DADDR, id, ipv4(rng() % 2 ? "127.0.0.1" : "127.0.0.2"));
            break;
        }
        if (r != 0) failures++;
      }
    });
  }
  std::thread flusher([&] {
    while (!stop) {
      for (uint32_t id = 0; id < kIoctlChannels; id++) dev.put_slot(id, "concurrent");
      if (dev.flush() != 0) failures++;
    }
  });
  std::thread queuer([&] {
    CmdQueue q(dev, KR_METHOD_1024);
    std::mt19937 rng(99);
    for (int i = 0; i < 300; i++) {
      uint32_t id = kQueueFirst + rng() % kQueueChannels;
      if (rng() % 2) {
        ccb blk = ccb_v4(id, "", "127.0.0.1", uint16_t(31000 + rng() % 3), 30500);
        q.post(RTP_IOC_OPEN_CHAN, &blk, KR_CCB_V4_SIZE);
      } else {
        q.post(RTP_IOC_CLOSE_CHAN, &id, sizeof id);
      }
      if (i % 16 == 15 && !q.wait_done()) failures++;
    }
    if (!q.wait_done()) failures++;
  });
  for (std::thread& w : workers) w.join();
  queuer.join();
  stop = true;
  flusher.join();
  EXPECT_EQ(0, failures.load());

  long long rtp = 0, rtcp = 0;
  for (uint32_t id = 0; id < KR_NUM_CHAN; id++) {
    ccb b;
    ASSERT_TRUE(dev.get_ccb(id, &b));
    if (b.flags & KR_CCB_OPEN) (id < KR_RTCP_FIRST ? rtp : rtcp)++;
  }
  EXPECT_EQ(rtp, param("rtp_channels"));
  EXPECT_EQ(rtcp, param("rtcp_channels"));
  EXPECT_GT(rtp + rtcp, 0);
  dev.close();
  EXPECT_EQ(0, param("rtp_channels"));
  EXPECT_EQ(0, param("rtcp_channels"));
}

// Opens and releases of the device from several threads at once, on a freshly loaded module:
// every one is counted, and each release either releases an open device or finds none.
TEST_F(ConcurrencyTest, OpensAndReleasesTakeTurns) {
  ASSERT_EQ(0, vmtest::unload_module("kestrun"));
  ASSERT_EQ(0, vmtest::load_module(vmtest::kKestrunModule));
  ASSERT_TRUE(set_param("rtp_selfcheck", "1"));
  Kmsg log;
  constexpr int kThreads = 4, kEach = 25;  // 100 in all: below both counters' limits
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        vmtest::Fd fd(open(vmtest::kKestrunDevice, O_RDWR | O_CLOEXEC));
        if (!fd.ok()) failures++;
        ccb blk = ccb_v4(uint32_t(t), "", "127.0.0.1", uint16_t(31100 + t), 30501);
        if (ioctl(fd.get(), RTP_IOC_OPEN_CHAN, &blk) != 0) failures++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(kThreads * kEach, param("app_open_cnt"));
  EXPECT_EQ(kThreads * kEach, param("app_close_cnt"));
  // The log keeps a burst of the open and release lines; the counters above count every one.
  ASSERT_TRUE(log.wait_for("kestrun: opened", 1000));
  EXPECT_TRUE(log.contains("kestrun: releasing...") || log.contains("kestrun: not activated"));
  EXPECT_EQ(0, param("rtp_channels"));
}

}  // namespace
}  // namespace krtest
