// SPDX-License-Identifier: MIT
// CPU hotplug: the kernel moves a dead CPU's backlog to a live CPU only when that backlog has the
// kernel's own poll, so the module's poll serves exactly the CPUs that are up, whatever goes down
// and comes up and whether the module was loaded before or after. Numbered datagrams sent while
// CPU 1 goes down and up again reach their channels each exactly once.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kr_support.h"

namespace krtest {
namespace {

constexpr const char* kCpu1Online = "/sys/devices/system/cpu/cpu1/online";

// "0-2,5\n" as {0, 1, 2, 5}.
std::set<int> cpu_list(const std::string& text) {
  std::set<int> cpus;
  const char* p = text.c_str();
  while (*p >= '0' && *p <= '9') {
    char* end;
    const long first = strtol(p, &end, 10);
    long last = first;
    if (*end == '-') last = strtol(end + 1, &end, 10);
    for (long c = first; c <= last; c++) cpus.insert(int(c));
    p = *end == ',' ? end + 1 : end;
  }
  return cpus;
}

std::set<int> online_cpus() { return cpu_list(read_text("/sys/devices/system/cpu/online")); }
std::set<int> polled_cpus() { return cpu_list(read_text("/sys/module/kestrun/parameters/rtp_backlog_cpus")); }

bool set_cpu1(bool online) { return write_text(kCpu1Online, online ? "1" : "0"); }

class HotplugTest : public KestrunTest {
 protected:
  void SetUp() override {
    KestrunTest::SetUp();
    if (access(kCpu1Online, W_OK) != 0) GTEST_SKIP() << "CPU 1 cannot be taken offline here";
  }
  // CPU 1 is up again whatever the test left.
  void TearDown() override {
    if (access(kCpu1Online, W_OK) == 0 && read_text(kCpu1Online) != "1\n") {
      EXPECT_TRUE(set_cpu1(true));
    }
    KestrunTest::TearDown();
  }
};

TEST_F(HotplugTest, ModulePollServesTheCpusThatAreUp) {
  EXPECT_EQ(online_cpus(), polled_cpus());
  ASSERT_TRUE(set_cpu1(false));
  ASSERT_EQ(0u, online_cpus().count(1));
  EXPECT_EQ(online_cpus(), polled_cpus());
  ASSERT_TRUE(set_cpu1(true));
  EXPECT_EQ(online_cpus(), polled_cpus());
  // Loaded while CPU 1 is down, and unloaded while it is down.
  ASSERT_TRUE(set_cpu1(false));
  ASSERT_EQ(0, vmtest::unload_module("kestrun"));
  ASSERT_EQ(0, vmtest::load_module(vmtest::kKestrunModule));
  EXPECT_EQ(online_cpus(), polled_cpus());
  ASSERT_TRUE(set_cpu1(true));
  EXPECT_EQ(1u, polled_cpus().count(1));
  ASSERT_TRUE(set_cpu1(false));
  EXPECT_EQ(online_cpus(), polled_cpus());
  ASSERT_EQ(0, vmtest::unload_module("kestrun"));
  ASSERT_TRUE(set_cpu1(true));
  ASSERT_EQ(0, vmtest::load_module(vmtest::kKestrunModule));
  EXPECT_EQ(online_cpus(), polled_cpus());
  // The backlog of every CPU that is up still delivers through the kernel's poll it hands on to.
  vmtest::Fd sock(vmtest::udp_bound("", "127.0.0.1", 30195));
  for (int cpu : online_cpus()) {
    SCOPED_TRACE(cpu);
    vmtest::PinCpu pin(cpu, cpu + 1);
    UdpSender from("", "127.0.0.1", 30196);
    ASSERT_TRUE(from.send_to("127.0.0.1", 30195, "after hotplug"));
    char buf[64];
    EXPECT_EQ(13, vmtest::recv_wait(sock.get(), buf, sizeof buf, 3000));
  }
  EXPECT_EQ(0, param("rtp_backlog_foreign"));
}

// Loads and unloads while CPU 1 goes down and up: whichever comes first, the module's poll ends
// on exactly the CPUs that are up.
TEST_F(HotplugTest, LoadAndUnloadRacingHotplug) {
  std::atomic<bool> stop{false};
  std::atomic<int> hotplug_errors{0};
  std::thread hotplug([&] {
    while (!stop) {
      if (!set_cpu1(false) || !set_cpu1(true)) hotplug_errors++;
    }
  });
  int load_errors = 0;
  for (int i = 0; i < 10; i++) {
    if (vmtest::unload_module("kestrun") != 0) load_errors++;
    if (vmtest::load_module(vmtest::kKestrunModule) != 0) load_errors++;
  }
  stop = true;
  hotplug.join();
  EXPECT_EQ(0, load_errors);
  EXPECT_EQ(0, hotplug_errors.load());
  EXPECT_EQ(online_cpus(), polled_cpus());
  ASSERT_TRUE(set_cpu1(false));
  EXPECT_EQ(online_cpus(), polled_cpus());
  ASSERT_TRUE(set_cpu1(true));
  EXPECT_EQ(online_cpus(), polled_cpus());
}

// Two senders while CPU 1 goes down and up again and again, every packet steered to CPU 1's
// backlog while it is up (receive packet steering on lo), so that its backlog is often busy
// when it dies: what sat there is received on another CPU, once. While the module's poll stayed
// on a CPU going down, the 60 cycles ran it for the dead CPU's backlog on the live one a few
// times (1 and 5 times in two runs on the debug kernel). On a loaded host the interrupt that
// puts CPU 1's backlog on its poll list was at times still owed by the sending CPU when CPU 1
// died; the backlog, left marked scheduled, was never polled again once CPU 1 was up (some
// hundred datagrams short, and the later tests' packets on CPU 1 stuck).
TEST_F(HotplugTest, NoPacketLostOrDuplicatedAcrossHotplug) {
  constexpr uint32_t kChannels = 8, kCycles = 60;
  constexpr uint16_t kPort = 32100;
  // Nothing may be dropped at a backlog while a CPU is away: the limit is raised for the test.
  struct Saved {
    std::string file, text;
    ~Saved() { write_text(file, text); }
  };
  Saved backlog{"/proc/sys/net/core/netdev_max_backlog", read_text("/proc/sys/net/core/netdev_max_backlog")};
  Saved rps{"/sys/class/net/lo/queues/rx-0/rps_cpus", read_text("/sys/class/net/lo/queues/rx-0/rps_cpus")};
  ASSERT_TRUE(write_text(backlog.file, "100000"));
  ASSERT_TRUE(write_text(rps.file, "2"));

  Dev dev;
  ASSERT_TRUE(dev.open(KR_REGION_SIZE));
  // Queues long enough for what is in flight (below).
  for (uint32_t c = 0; c < kChannels; c++) {
    ASSERT_EQ(0, dev.open_chan(ccb_v4(c, "127.0.0.1", "127.0.0.1", uint16_t(kPort + c), 32000)));
    ASSERT_EQ(0, dev.pair(RTP_IOC_SET_QLIMIT, c, 5000));
  }
  const Totals before = totals();

  // Payloads of 16 bytes (44 bytes of IPv4): below the size a full channel queue drops.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::vector<std::atomic<uint32_t>> sent(kChannels);
  std::atomic<int> send_errors{0};
  std::vector<std::thread> senders;
  for (uint32_t t = 0; t < 2; t++) {
    senders.emplace_back([&, t] {
      UdpSender from("", "127.0.0.1", uint16_t(32000 + 1 + t));
      while (!stop) {
        for (uint32_t c = t; c < kChannels; c += 2) {
          char p[16] = {};
          const uint32_t seq = sent[c].load();
          memcpy(p, &c, 4);
          memcpy(p + 4, &seq, 4);
          if (!from.send_to("127.0.0.1", uint16_t(kPort + c), std::string(p, sizeof p))) {
            send_errors++;
            continue;
          }
          sent[c]++;
        }
        // At most 20,000 in flight, whatever the collector's pace.
        uint64_t total = 0;
        for (auto& s : sent) total += s.load();
        while (!stop && total > received + 20000) std::this_thread::yield();
      }
    });
  }
  std::atomic<int> cycles{0}, hotplug_errors{0};
  std::thread hotplug([&] {
    for (uint32_t i = 0; i < kCycles; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!set_cpu1(false)) hotplug_errors++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!set_cpu1(true)) hotplug_errors++;
      cycles++;
    }
  });

  std::vector<std::vector<uint8_t>> seen(kChannels);
  int bad = 0;
  auto collect = [&] {
    long n = dev.ioctl(RTP_IOC_COLLECT, 0);
    if (n <= 0) return false;
    for (const RecvRecord& r : recv_records(dev, 0, uint32_t(n))) {
      uint32_t c = 0, seq = 0;
      if (r.len == 16) {
        memcpy(&c, r.payload.data(), 4);
        memcpy(&seq, r.payload.data() + 4, 4);
      }
      if (r.len != 16 || c != r.id || c >= kChannels) {
        bad++;
        continue;
      }
      if (seen[c].size() <= seq) seen[c].resize(seq + 1);
      seen[c][seq]++;
      received++;
    }
    return true;
  };
  while (cycles < int(kCycles))
    if (!collect()) std::this_thread::yield();
  hotplug.join();
  stop = true;
  for (std::thread& s : senders) s.join();
  uint64_t total = 0;
  for (auto& s : sent) total += s.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received < total && std::chrono::steady_clock::now() < deadline)
    if (!collect()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  EXPECT_EQ(0, hotplug_errors.load());
  EXPECT_EQ(0, send_errors.load());
  EXPECT_EQ(0, bad);
  EXPECT_GT(total, 1000u);
  EXPECT_EQ(total, received.load());
  for (uint32_t c = 0; c < kChannels; c++) {
    SCOPED_TRACE(c);
    const uint32_t n = sent[c];
    seen[c].resize(std::max<size_t>(seen[c].size(), n));
    uint32_t lost = 0, twice = 0;
    for (uint32_t seq = 0; seq < seen[c].size(); seq++) {
      lost += seen[c][seq] == 0;
      twice += seen[c][seq] > 1;
    }
    EXPECT_EQ(0u, lost);
    EXPECT_EQ(0u, twice);
    EXPECT_EQ(n, seen[c].size());
    EXPECT_EQ(0u, chan_stat(c).rx_drop);
  }
  EXPECT_EQ(0, totals().other - before.other);
  EXPECT_EQ(0, param("rtp_backlog_foreign"));
  EXPECT_EQ(online_cpus(), polled_cpus());
  printf("hotplug: %u cycles, %llu datagrams on %u channels\n", kCycles, static_cast<unsigned long long>(total),
         kChannels);
}

}  // namespace
}  // namespace krtest
