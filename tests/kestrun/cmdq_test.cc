// SPDX-License-Identifier: MIT
// The application command queue: the pass limits (20 commands, 11 flushes per set), every
// layout with its queue sets, the 10-bit index wrap, channel blocks in 56- and 92-byte records,
// and an application writing garbage into its queues.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "kr_support.h"

namespace krtest {
namespace {

class CmdqTest : public KestrunTest {
 protected:
  // Opens and maps; v6 and multi switch the layout by ioctl. Queue mode stays off until on().
  void start(size_t map_size, bool v6 = false, bool multi = false) {
    ASSERT_TRUE(dev_.open(map_size));
    ASSERT_TRUE(dev_.set_layout(v6, multi));
    method_ = uint8_t(param("method_type"));
  }
  void on() { ASSERT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 1)); }
  void TearDown() override {
    dev_.ioctl(RTP_IOC_SET_QUEUE, 0);
    set_param("rtp_log_level", "3");
    KestrunTest::TearDown();
  }
  Dev dev_;
  uint8_t method_ = 0;
};

// 25 closes at once: 20 in the first pass, 5 in the next. 15 flushes: 11, then 4.
TEST_F(CmdqTest, PassLimits) {
  ASSERT_NO_FATAL_FAILURE(start(KR_REGION_SIZE));
  CmdQueue q(dev_, method_);
  ASSERT_NO_FATAL_FAILURE(on());
  ASSERT_TRUE(set_param("rtp_log_level", "9"));
  uint32_t first = 0;
  for (uint32_t i = 0; i < 25; i++) {
    uint32_t id = 700 + i;
    uint32_t idx = q.stage(RTP_IOC_CLOSE_CHAN, &id, sizeof id);
    if (i == 0) first = idx;
  }
  q.publish();
  ASSERT_TRUE(q.wait_done());
  for (uint32_t i = 0; i < 25; i++) EXPECT_EQ(0, q.result(first + i)) << i;
  const uint32_t w = first + 25;
  auto cmd_line = [](uint32_t handled, uint32_t r, uint32_t w) {
    return "kestrun: " + std::to_string(handled) + "/" + std::to_string(r) + "/" + std::to_string(w) +
           ") CMD (0x4004A101)";
  };
  EXPECT_TRUE(log_.contains(cmd_line(20, first + 19, w)));
  EXPECT_TRUE(log_.contains(cmd_line(1, first + 20, w)));
  EXPECT_TRUE(log_.contains(cmd_line(5, first + 24, w)));
  EXPECT_FALSE(log_.contains(cmd_line(21, first + 20, w)));

  Kmsg log;
  uint32_t zero[2] = {0, 0};
  first = q.write_index();
  for (int i = 0; i < 15; i++) q.stage(RTP_IOC_FLUSH, zero, sizeof zero);
  q.publish();
  ASSERT_TRUE(q.wait_done());
  const std::string flush_w = "/" + std::to_string(first + 15) + ") CMD (0x4004A105)";
  EXPECT_TRUE(log.contains("kestrun: 11/" + std::to_string(first + 10) + flush_w));
  EXPECT_TRUE(log.contains("kestrun: 1/" + std::to_string(first + 11) + flush_w));
  EXPECT_FALSE(log.contains("kestrun: 12/" + std::to_string(first + 11) + flush_w));
}

struct SetCase {
  const char* name;
  size_t map_size;
  bool v6, multi;
  uint8_t method;
  uint32_t sets;
  uint32_t set_size;
};

// Each queue set of each layout runs its own commands; the four sets of the 256-entry layout lie
// 28,680 bytes apart, all inside the smallest mapping that selects them (0x11C008 bytes, one
// page more once rounded to whole pages).
TEST_F(CmdqTest, EveryLayoutAndQueueSet) {
  const SetCase cases[] = {
      {"1024 entries", KR_REGION_SIZE, false, false, KR_METHOD_1024, 1, KR_Q1024_SET_SIZE},
      {"256 entries", 0x108000, false, false, KR_METHOD_256, 1, KR_Q256_SET_SIZE},
      {"four 256-entry sets", 0x11D000, false, false, KR_METHOD_256_MULTI, 4, KR_Q256_SET_SIZE},
      {"92-byte records", KR_REGION_SIZE, true, false, KR_METHOD_V6, 1, KR_QV6_SET_SIZE},
      {"four 92-byte sets", KR_REGION_SIZE, true, true, KR_METHOD_V6_MULTI, 4, KR_QV6_SET_SIZE},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(c.map_size, c.v6, c.multi));
    ASSERT_EQ(c.method, method_);
    EXPECT_EQ(c.set_size, kr_queue_set_offset(method_, 1));
    EXPECT_LE(KR_EVENT_AREA + c.sets * c.set_size, c.map_size);
    ASSERT_NO_FATAL_FAILURE(on());
    for (uint32_t k = 0; k < c.sets; k++) {
      SCOPED_TRACE(k);
      CmdQueue q(dev_, method_, k);
      const uint32_t id = 40 + k;
      ccb blk = ccb_v4(id, "127.0.0.1", "127.0.0.1", uint16_t(31400 + k), 31499);
      uint32_t open_idx = q.post(RTP_IOC_OPEN_CHAN, &blk, KR_CCB_V4_SIZE);
      uint32_t bad_idx = q.post(0x4004A102u, &id, sizeof id);
      ASSERT_TRUE(q.wait_done());
      EXPECT_EQ(0, q.result(open_idx));
      EXPECT_EQ(-1, q.result(bad_idx));
      ccb b;
      ASSERT_TRUE(dev_.get_ccb(id, &b));
      EXPECT_EQ(KR_CCB_OPEN | KR_CCB_ROUTED, b.flags & 3);
      uint32_t close_idx = q.post(RTP_IOC_CLOSE_CHAN, &id, sizeof id);
      ASSERT_TRUE(q.wait_done());
      EXPECT_EQ(0, q.result(close_idx));
    }
    dev_.ioctl(RTP_IOC_SET_QUEUE, 0);
    dev_.close();
  }
}

// The 10-bit read index goes from 1023 to 0.
TEST_F(CmdqTest, WideIndexWraps) {
  ASSERT_NO_FATAL_FAILURE(start(KR_REGION_SIZE));
  CmdQueue q(dev_, method_);
  q.set_indexes(1023, 1023);
  ASSERT_NO_FATAL_FAILURE(on());
  uint32_t id = 9;
  EXPECT_EQ(1023u, q.post(RTP_IOC_CLOSE_CHAN, &id, sizeof id));
  EXPECT_EQ(0u, q.write_index());
  ASSERT_TRUE(q.wait_done());
  EXPECT_EQ(0u, q.read_index());
  EXPECT_EQ(0, q.result(1023));
}

// An IPv6 channel block fits a 92-byte record only; in a 56-byte record the open is refused.
TEST_F(CmdqTest, Ipv6OpenNeedsTheLargeRecords) {
  LoAddr6 local("2001:db8:9::1");
  ASSERT_TRUE(local.ok());
  const ccb blk = ccb_v6(60, "2001:db8:9::1", "2001:db8:9::1", 31500, 31501);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6);
    ASSERT_NO_FATAL_FAILURE(start(KR_REGION_SIZE, v6));
    CmdQueue q(dev_, method_);
    ASSERT_NO_FATAL_FAILURE(on());
    uint32_t idx = q.post(RTP_IOC_OPEN_CHAN, &blk, KR_CCB_SIZE);
    ASSERT_TRUE(q.wait_done());
    EXPECT_EQ(v6 ? 0 : -EINVAL, q.result(idx));
    ccb b;
    ASSERT_TRUE(dev_.get_ccb(60, &b));
    EXPECT_EQ(v6 ? KR_CCB_OPEN | KR_CCB_ROUTED : 0, b.flags & 3);
    dev_.ioctl(RTP_IOC_SET_QUEUE, 0);
    dev_.close();
  }
}

// With the command queue in service, in every layout, the module clock keeps time with the wall
// clock (10 ms a tick, whatever the tick rate) and each command posted is handled within a few
// ticks of the clock, not after a stall.
TEST_F(CmdqTest, ClockKeepsTimeWhileQueueServed) {
  const SetCase cases[] = {
      {"1024 entries", KR_REGION_SIZE, false, false, KR_METHOD_1024, 1, KR_Q1024_SET_SIZE},
      {"four 256-entry sets", 0x11D000, false, false, KR_METHOD_256_MULTI, 4, KR_Q256_SET_SIZE},
      {"four 92-byte sets", KR_REGION_SIZE, true, true, KR_METHOD_V6_MULTI, 4, KR_QV6_SET_SIZE},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(c.map_size, c.v6, c.multi));
    ASSERT_EQ(c.method, method_);
    ASSERT_NO_FATAL_FAILURE(on());
    long long settled = -1;
    ASSERT_TRUE(settle_clock(30000, &settled)) << "the clock still stands still for " << settled << " ms";
    const auto t0 = std::chrono::steady_clock::now();
    const long long clock0 = param("running_timestamp");
    sleep_ms(1000);
    const long long clock1 = param("running_timestamp");
    const long long wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    const long long standstill = lateness().standstill_ms();
    printf("%s: clock %lld ms in %lld ms, longest standstill %lld ms\n", c.name, clock1 - clock0, wall, standstill);
    // A fixed-rate clock may lag a slow emulator's wall clock a little, never by whole seconds.
    EXPECT_GE(clock1 - clock0, wall / 2) << "wall " << wall << " ms, standstill " << standstill << " ms";
    EXPECT_LE(clock1 - clock0, wall + 100) << "wall " << wall << " ms, standstill " << standstill << " ms";
    for (uint32_t k = 0; k < c.sets; k++) {
      SCOPED_TRACE(k);
      CmdQueue q(dev_, method_, k);
      for (int i = 0; i < 5; i++) {
        uint32_t id = 500 + uint32_t(i);
        const long long before = param("running_timestamp");
        const uint32_t idx = q.post(RTP_IOC_CLOSE_CHAN, &id, sizeof id);
        ASSERT_TRUE(q.wait_done(5000));
        EXPECT_EQ(0, q.result(idx));
        // Handled by the first or second tick after the post, slow host or not.
        EXPECT_LE(param("running_timestamp") - before, 200) << i;
      }
    }
    dev_.ioctl(RTP_IOC_SET_QUEUE, 0);
    dev_.close();
  }
}

// What a flood of flushes did (CmdqTest::flood).
struct Flood {
  uint32_t records = 0;          // per flush
  long long sent = 0;            // packets
  long long wall_ms = 0;         // the flood's time
  long long clock_ms = 0;        // the module clock's advance meanwhile
  long long gap_ms = 0;          // the longest time the timer's CPU ran nothing else
  long long held_ms = 0;         // all its gaps longer than a tick, summed
  long long standstill_ms = -1;  // the clock's longest standstill
  Lateness late0, late1;         // the lateness lines before and after
};

// An application that keeps the queue full of flushes for `seconds`, each slice of the send area
// posted again as soon as it was sent, from CPU 1, with the timers on CPU 0 (the module loaded
// there, its load settled), and a thread on CPU 0 that sees how long that CPU runs nothing else.
// Each flush sends about 25 ms of packets on this kernel (a whole slice at most): a few ticks'
// work, while a pass (up to 11 flushes) stays well inside the test on a slow debug kernel.
void flood(Dev& dev, int seconds, Flood* f) {
  vmtest::DummyDev sink("krfl0", "10.254.9.1/24");
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(dev.open(KR_REGION_SIZE));
  ASSERT_TRUE(dev.set_layout(false, false));
  constexpr uint32_t kChannels = 64, kSlices = 8, kSlice = KR_AREA_SIZE / kSlices;
  for (uint32_t i = 0; i < kChannels; i++) {
    ASSERT_EQ(0, dev.open_chan(ccb_v4(i, "10.254.9.1", "10.254.9.3", uint16_t(33000 + i), uint16_t(43000 + i))));
  }
  ASSERT_EQ(0, dev.ioctl(RTP_IOC_SET_QUEUE, 1));
  CmdQueue q(dev, uint8_t(param("method_type")));
  const uint32_t step = KR_SEND_REC_NEXT(1), per_slice = kSlice / step;
  for (uint32_t j = 0; j < kSlices * per_slice; j++) dev.put_record(j * step, j % kChannels, "f");
  using Clock = std::chrono::steady_clock;
  const auto c0 = Clock::now();
  ASSERT_EQ(0, queue_flush(q, per_slice, 0));
  const double slice_ms = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
  const uint32_t records = std::clamp(uint32_t(per_slice * 25 / std::max(slice_ms, 1.0)), 16u, per_slice);
  f->records = records;
  for (uint32_t j = 0; j < kSlices * per_slice; j++) dev.wr32(KR_SEND_AREA + j * step, 0);
  auto sent = [&](uint32_t s) {  // the module zeroes a record's length once it is sent
    return dev.rd32(KR_SEND_AREA + s * kSlice) == 0 && dev.rd32(KR_SEND_AREA + s * kSlice + (records - 1) * step) == 0;
  };

  std::atomic<bool> stop{false};
  Clock::duration longest_gap{}, held{};
  std::thread watcher([&] {  // other work on the timer's CPU: how long it waits
    vmtest::PinCpu pin(0, 1);
    for (auto last = Clock::now(); !stop;) {
      sleep_ms(1);
      const auto now = Clock::now();
      longest_gap = std::max(longest_gap, now - last);
      if (now - last > std::chrono::milliseconds(10)) held += now - last;
      last = now;
    }
  });
  f->late0 = lateness();
  const long long sent0 = sink.tx_packets(), clock0 = param("running_timestamp");
  const auto t0 = Clock::now();
  {
    vmtest::PinCpu pin(1, 2);
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
      for (uint32_t s = 0; s < kSlices; s++) {
        if (!sent(s)) continue;
        for (uint32_t j = 0; j < records; j++) dev.wr32(KR_SEND_AREA + s * kSlice + j * step, 1);
        uint32_t flush[2] = {records, s * kSlice};
        std::atomic_thread_fence(std::memory_order_release);
        q.post(RTP_IOC_FLUSH, flush, sizeof flush);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_TRUE(q.wait_done(20000));
    sleep_ms(50);  // a run after the last pass, which counts the ticks that pass took
  }
  f->clock_ms = param("running_timestamp") - clock0;
  f->wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  f->late1 = lateness();
  f->standstill_ms = f->late1.standstill_ms();
  stop = true;
  watcher.join();
  f->gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap).count();
  f->held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
  f->sent = sink.tx_packets() - sent0;
  printf(
      "flood: %u records per flush, %lld packets in %lld ms, clock %lld ms, CPU 0 held %lld ms (longest %lld ms), "
      "longest standstill %lld ms\n",
      records, f->sent, f->wall_ms, f->clock_ms, f->held_ms, f->gap_ms, f->standstill_ms);
  dev.ioctl(RTP_IOC_SET_QUEUE, 0);
  dev.close();
}

// Reloads kestrun from CPU 0 (its timers run there) and waits until its load has settled,
// after at least `wait_s` seconds.
void load_on_cpu0(int wait_s) {
  vmtest::PinCpu pin(0, 1);
  ASSERT_TRUE(reload_kestrun_here());
  sleep_ms(wait_s * 1000);
  long long last = -1;
  ASSERT_TRUE(settle_clock(30000, &last)) << "the clock still stands still for " << last << " ms";
}

// A flood gives the polling timer more work per tick than a tick lasts on these emulated CPUs.
// The clock still serves at least 80 % of its ticks (late ticks are counted, and shown as late
// runs), and the timer's CPU is never held for more than half the flood: the timer softirq does
// not run the handler back to back for as long as the flood lasts. On four CPUs or more, as on
// the appliance (./run test boots an ARM VM of four for it), the flood starts 8 s after the
// load, whose init-memory flush holds the loading CPU for seconds on the emulated ARM.
TEST_F(CmdqTest, FloodOfFlushesLeavesTheTimersCpuToOthers) {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 2) GTEST_SKIP() << "needs two CPUs";
  ASSERT_NO_FATAL_FAILURE(load_on_cpu0(cpus >= 4 ? 8 : 0));
  Flood f;
  ASSERT_NO_FATAL_FAILURE(flood(dev_, 4, &f));
  EXPECT_GT(f.sent, 10 * f.records);
  EXPECT_GE(f.clock_ms, f.wall_ms * 8 / 10) << "wall " << f.wall_ms << " ms";
  EXPECT_LE(f.clock_ms, f.wall_ms + 100) << "wall " << f.wall_ms << " ms";
  EXPECT_LT(f.gap_ms, f.wall_ms / 2) << "the timer's CPU ran nothing else for " << f.gap_ms << " ms";
  // Runs late by a flush's work are counted in the lateness lines.
  EXPECT_GT(f.late1.recent_ms, 0);
  EXPECT_GE(f.late1.longest_ms, f.late1.recent_ms);
}

// An application that writes random indexes and random records (with huge flush counts over a
// send area of random bytes) into every queue set: the timer goes on, and once the application
// behaves again its commands are handled.
TEST_F(CmdqTest, MaliciousApplication) {
  ASSERT_NO_FATAL_FAILURE(start(KR_REGION_SIZE, true, true));
  for (uint32_t id = 0; id < 8; id++) {
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(id, "127.0.0.1", "127.0.0.1", uint16_t(31600 + id), 31699)));
  }
  vmtest::Fd sink(vmtest::udp_bound("", "127.0.0.1", 31699));
  std::mt19937 rng(77);
  uint8_t* r = dev_.region();
  for (uint32_t i = 0; i < KR_AREA_SIZE; i += 4) {
    uint32_t v = rng();
    if (i % 512 == 0) v %= 500;  // plausible lengths
    if (i % 512 == 4) v %= 12;   // plausible channel ids
    memcpy(r + KR_SEND_AREA + i, &v, 4);
  }
  ASSERT_NO_FATAL_FAILURE(on());
  const long long clock0 = param("running_timestamp");
  const uint32_t codes[] = {RTP_IOC_CLOSE_CHAN, RTP_IOC_REROUTE, RTP_IOC_FLUSH,      RTP_IOC_COLLECT,
                            RTP_IOC_OPEN_CHAN,  RTP_IOC_SET_CCB, RTP_IOC_SET_FORWARD};
  std::atomic<bool> stop{false};
  std::thread chaos([&] {
    std::mt19937 g(78);
    while (!stop) {
      uint32_t off = KR_EVENT_AREA + g() % (KR_EVENT_AREA_MAX - 16);
      uint32_t v = g();
      if (g() % 2) {
        // A record-like write: a known code, with a huge count and a random offset.
        uint32_t rec[4] = {0, codes[g() % 7], 0, uint32_t(g() % 3 ? 0xFFFFFFFFu : g() % 1030)};
        memcpy(r + (off & ~3u), rec, sizeof rec);
      } else {
        memcpy(r + off, &v, 4);
      }
    }
  });
  sleep_ms(1500);
  stop = true;
  chaos.join();
  EXPECT_GT(param("running_timestamp"), clock0);
  for (uint32_t k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    CmdQueue q(dev_, method_, k);
    // The module's read index is its own: the application catches up to it.
    const uint32_t at = q.read_index();
    q.set_indexes(at, at);
    dev_.ioctl(RTP_IOC_SET_QUEUE, 1);
    uint32_t id = 3;
    uint32_t idx = q.post(RTP_IOC_CLOSE_CHAN, &id, sizeof id);
    ASSERT_TRUE(q.wait_done());
    EXPECT_EQ(0, q.result(idx));
  }
}

}  // namespace
}  // namespace krtest
