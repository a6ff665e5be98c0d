// SPDX-License-Identifier: MIT
// Load and unload: the messages in their order, unload refused while the region is mapped,
// a fresh region after loading again.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kr_support.h"

namespace krtest {
namespace {

using LifecycleTest = KestrunTest;

bool unload_and_load() {
  if (vmtest::unload_module("kestrun") != 0) return false;
  return vmtest::load_module(vmtest::kKestrunModule) == 0;
}

TEST_F(LifecycleTest, UnloadAndLoadAgain) {
  ASSERT_EQ(0, vmtest::unload_module("kestrun"));
  EXPECT_FALSE(vmtest::module_loaded("kestrun"));
  EXPECT_FALSE(vmtest::kernel_symbol("rtp_open_chan"));
  EXPECT_TRUE(log_.contains("kestrun: Polling Timer Stopped"));
  // The device node comes and goes with the module (devtmpfs; nothing here makes it).
  struct stat st;
  EXPECT_NE(0, stat("/dev/kestrun", &st));
  ASSERT_EQ(0, vmtest::load_module(vmtest::kKestrunModule));
  ASSERT_TRUE(vmtest::module_loaded("kestrun"));
  ASSERT_EQ(0, stat("/dev/kestrun", &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(makedev(241, 0), st.st_rdev);
  // The load messages, in the order of the load.
  const std::string& t = log_.text();
  size_t banner = t.find("kestrun: RTP Accelerator for Linux Kernel, kestrun v2.5.0.0(");
  size_t buffer = t.find("kestrun: mmap buffer (0x");
  size_t sizes = t.find("kestrun: event size-56 / que size-28680 / ccb size-28");
  size_t timer = t.find("kestrun: Polling Timer Started, HZ = 64, SCAN_INTERVAL = 10ms");
  ASSERT_NE(std::string::npos, banner);
  ASSERT_NE(std::string::npos, buffer);
  ASSERT_NE(std::string::npos, sizes);
  ASSERT_NE(std::string::npos, timer);
  EXPECT_LT(banner, buffer);
  EXPECT_LT(buffer, sizes);
  EXPECT_LT(sizes, timer);
  EXPECT_NE(std::string::npos, t.find("tatal-1237024 bytes, 524288/524288/188448) initialized."));
  for (const char* sym : {"rtp_open", "rtp_release", "rtp_open_chan", "rtp_close_chan", "rtp_change_remote",
                          "rtp_sendbuf", "rtp_send_data", "rtp_flush", "rtp_recvbuf", "rtp_collect"})
    EXPECT_TRUE(vmtest::kernel_symbol(sym)) << sym;
  Dev dev;
  EXPECT_TRUE(dev.open(0x1000));
}

// The VM has two CPUs online out of six possible: every possible CPU's backlog poll is replaced
// at load and put back at unload, with one save slot each.
TEST_F(LifecycleTest, BacklogPollOfEveryPossibleCpu) {
  int first = -1, last = -1;
  ASSERT_EQ(2, sscanf(read_text("/sys/devices/system/cpu/possible").c_str(), "%d-%d", &first, &last));
  ASSERT_GT(last, 3);
  ASSERT_TRUE(unload_and_load());
  for (int cpu = first; cpu <= last; cpu++) {
    SCOPED_TRACE(cpu);
    EXPECT_EQ(1u, log_.count("kestrun: NET_RX_SOFTIRQ(" + std::to_string(cpu) + ") is restored!"));
    EXPECT_EQ(1u, log_.count("kestrun: NET_RX_SOFTIRQ(" + std::to_string(cpu) + ") is replaced!"));
  }
  EXPECT_EQ(0u, log_.count("NET_RX_SOFTIRQ(" + std::to_string(last + 1) + ")"));
  // No "system type" line on this platform: nothing about it is logged.
  EXPECT_FALSE(log_.contains("system type="));
  EXPECT_FALSE(log_.contains("read file error"));
  // Received packets still reach their sockets through the polls put back and installed again.
  vmtest::Fd sock(vmtest::udp_bound("", "127.0.0.1", 30095));
  UdpSender from("", "127.0.0.1", 30096);
  ASSERT_TRUE(from.send_to("127.0.0.1", 30095, "after reload"));
  char buf[64];
  EXPECT_EQ(12, vmtest::recv_wait(sock.get(), buf, sizeof buf, 3000));
}

// The mapping keeps the device file, and so the module, in use after the descriptor is closed.
TEST_F(LifecycleTest, UnloadRefusedWhileMapped) {
  int fd = open(vmtest::kKestrunDevice, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* p = mmap(nullptr, KR_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(MAP_FAILED, p);
  close(fd);
  int rc = vmtest::unload_module("kestrun");
  EXPECT_TRUE(rc == -EBUSY || rc == -EAGAIN) << rc;
  EXPECT_TRUE(vmtest::module_loaded("kestrun"));
  static_cast<volatile uint8_t*>(p)[KR_REGION_SIZE - 1] = 1;  // still backed by the region
  munmap(p, KR_REGION_SIZE);
  EXPECT_TRUE(unload_and_load());
}

// Whatever the last user left anywhere in the 2 MiB, a new load shows zeroes only.
TEST_F(LifecycleTest, RegionIsZeroAfterLoad) {
  {
    Dev dev;
    ASSERT_TRUE(dev.open(KR_REGION_SIZE));
    memset(dev.region(), 0xA5, KR_REGION_SIZE);
  }
  ASSERT_TRUE(unload_and_load());
  int fd = open(vmtest::kKestrunDevice, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* p = static_cast<const uint8_t*>(mmap(nullptr, KR_REGION_SIZE, PROT_READ, MAP_SHARED, fd, 0));
  ASSERT_NE(MAP_FAILED, static_cast<const void*>(p));
  size_t nonzero = 0;
  for (size_t i = 0; i < KR_REGION_SIZE; i++) nonzero += p[i] != 0;
  EXPECT_EQ(0u, nonzero);
  munmap(const_cast<uint8_t*>(p), KR_REGION_SIZE);
  close(fd);
}

// An open descriptor pins the module; once it is released the module unloads cleanly.
TEST_F(LifecycleTest, UnloadRefusedWhileOpen) {
  Dev dev;
  ASSERT_TRUE(dev.open(0x1000));
  ASSERT_EQ(0, dev.open_chan(ccb_v4(9, "127.0.0.1", "127.0.0.1", 30090, 30091)));
  int rc = vmtest::unload_module("kestrun");
  EXPECT_TRUE(rc == -EBUSY || rc == -EAGAIN) << rc;
  dev.close();
  EXPECT_TRUE(unload_and_load());
}

}  // namespace
}  // namespace krtest
