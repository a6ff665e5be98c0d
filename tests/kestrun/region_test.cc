// SPDX-License-Identifier: MIT
// The device and its shared region: mapping sizes and layouts, read/write bounds, the open and
// release counters, poll pacing.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kr_support.h"

namespace krtest {
namespace {

using RegionTest = KestrunTest;

struct MapCase {
  size_t size;
  int result;  // 0 or -errno of mmap
  int method;  // method_type afterwards
  int queue;   // rtp_use_queue afterwards
};

TEST_F(RegionTest, MappingSizeSelectsLayout) {
  ASSERT_NO_FATAL_FAILURE(reload_and_set_up());
  const MapCase cases[] = {
      {0x1000, 0, KR_METHOD_IOCTL, 0},       {0x100000, 0, KR_METHOD_IOCTL, 0}, {0x107000, 0, KR_METHOD_IOCTL, 0},
      {0x108000, 0, KR_METHOD_256, 1},       {0x11C000, 0, KR_METHOD_256, 1},   {0x11D000, 0, KR_METHOD_256_MULTI, 1},
      {0x12E000, 0, KR_METHOD_256_MULTI, 1}, {0x12F000, 0, KR_METHOD_1024, 1},  {0x130000, 0, KR_METHOD_1024, 1},
      {0x200000, 0, KR_METHOD_1024, 1},      {0x100000, 0, KR_METHOD_IOCTL, 0}, {0x201000, -EINVAL, KR_METHOD_1024, 0},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "size 0x" << std::hex << c.size);
    vmtest::Fd fd(open(vmtest::kKestrunDevice, O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    ASSERT_EQ(0, ioctl(fd.get(), RTP_IOC_SET_QUEUE, 0));
    void* p = mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    EXPECT_EQ(c.result, p == MAP_FAILED ? -errno : 0);
    EXPECT_EQ(c.method, param("method_type"));
    EXPECT_EQ(c.queue, param("rtp_use_queue"));
    if (p != MAP_FAILED) {
      // The mapping shows the region from its first byte, whatever the offset asked.
      static_cast<volatile uint8_t*>(p)[c.size - 1] = 0x5A;
      munmap(p, c.size);
    }
  }
  EXPECT_TRUE(log_.contains("kestrun: ERROR: Request mmap size:2101248 out of range(2097152)"));
  EXPECT_TRUE(log_.contains("event queue size=28680,method[2]:queue"));
  EXPECT_TRUE(log_.contains("event queue size=188448,method[4]:queue"));
  EXPECT_TRUE(log_.contains("event queue size=114696,method[1]:queue"));
  EXPECT_TRUE(log_.contains("event queue size=0,method[0]:ioctl"));
}

// The region is never executable: a mapping that asks for it is refused (and records no layout),
// and mprotect cannot add it to one that did not.
TEST_F(RegionTest, MappingIsNeverExecutable) {
  vmtest::Fd fd(open(vmtest::kKestrunDevice, O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  void* p = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(MAP_FAILED, p) << strerror(errno);
  ASSERT_EQ(KR_METHOD_IOCTL, param("method_type"));
  for (int prot : {PROT_READ | PROT_EXEC, PROT_READ | PROT_WRITE | PROT_EXEC, PROT_EXEC}) {
    SCOPED_TRACE(prot);
    errno = 0;
    EXPECT_EQ(MAP_FAILED, mmap(nullptr, 0x108000, prot, MAP_SHARED, fd.get(), 0));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(KR_METHOD_IOCTL, param("method_type"));
    errno = 0;
    EXPECT_EQ(-1, mprotect(p, 0x1000, prot));
    EXPECT_EQ(EACCES, errno);
  }
  // Other changes are allowed; the mapping stays shared and without execute.
  EXPECT_EQ(0, mprotect(p, 0x1000, PROT_READ));
  char start[32];
  snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(p));
  const std::string maps = read_text("/proc/self/maps");
  const size_t at = maps.find(start);
  ASSERT_NE(std::string::npos, at);
  EXPECT_EQ("r--s", maps.substr(maps.find(' ', at) + 1, 4));
  munmap(p, 0x1000);
}

struct ShareCase {
  const char* name;
  int open_flags, prot, map_flags;
  int result;  // 0 or -errno of mmap
};

// Only shared mappings: a private one is refused and records no layout, and no mapping, refused
// or read-only, keeps later read-write shared mappings of the same node from working. On a node of
// its own, so that a node left refusing shared mappings (EPERM) does not take the others with it.
TEST_F(RegionTest, PrivateMappingIsRefusedAndSharedOnesStillWork) {
  const std::string node = "/tmp/kestrun-mmap-node";
  unlink(node.c_str());
  ASSERT_EQ(0, mknod(node.c_str(), S_IFCHR | 0600, makedev(unsigned(param("rtp_major")), 0))) << strerror(errno);
  // A read-write shared mapping of one page (method 0); false when it is refused.
  auto shared_ok = [&] {
    vmtest::Fd fd(open(node.c_str(), O_RDWR | O_CLOEXEC));
    void* p = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return false;
    munmap(p, 0x1000);
    return true;
  };
  ASSERT_TRUE(shared_ok());
  const ShareCase cases[] = {
      {"private", O_RDWR, PROT_READ | PROT_WRITE, MAP_PRIVATE, -EINVAL},
      {"private read-only", O_RDONLY, PROT_READ, MAP_PRIVATE, -EINVAL},
      {"shared of a read-only open", O_RDONLY, PROT_READ, MAP_SHARED, 0},
      {"private again", O_RDWR, PROT_READ, MAP_PRIVATE, -EINVAL},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    vmtest::Fd fd(open(node.c_str(), c.open_flags | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    ASSERT_EQ(0, ioctl(fd.get(), RTP_IOC_SET_QUEUE, 0));
    void* p = mmap(nullptr, 0x108000, c.prot, c.map_flags, fd.get(), 0);
    EXPECT_EQ(c.result, p == MAP_FAILED ? -errno : 0);
    EXPECT_EQ(c.result ? KR_METHOD_IOCTL : KR_METHOD_256, param("method_type"));
    if (p != MAP_FAILED) {
      EXPECT_EQ(-1, mprotect(p, 0x1000, PROT_READ | PROT_WRITE));  // a read-only open stays so
      EXPECT_EQ(EACCES, errno);
      munmap(p, 0x108000);
    }
    ioctl(fd.get(), RTP_IOC_SET_QUEUE, 0);
    fd.reset();
    EXPECT_TRUE(shared_ok()) << strerror(errno);
  }
  unlink(node.c_str());
}

TEST_F(RegionTest, MappingAndFileShowTheSameBytes) {
  Dev dev;
  ASSERT_TRUE(dev.open(0x100000));
  const char text[] = "written through the mapping";
  memcpy(dev.region() + 0x1234, text, sizeof text);
  char back[sizeof text] = {};
  ASSERT_EQ(ssize_t(sizeof back), pread(dev.fd(), back, sizeof back, 0x1234));
  EXPECT_STREQ(text, back);
  const char other[] = "written through write";
  ASSERT_EQ(ssize_t(sizeof other), pwrite(dev.fd(), other, sizeof other, 0x80100));
  EXPECT_STREQ(other, reinterpret_cast<const char*>(dev.region() + 0x80100));
}

// The cases seek past 4 GiB, also from 32-bit user space (the kernel's offsets are 64-bit).
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

struct RwCase {
  off_t pos;
  size_t count;
  int result;  // bytes or -errno
};

// Position + count must stay below the device size, computed without wrapping.
TEST_F(RegionTest, ReadWriteBounds) {
  Dev dev;
  ASSERT_TRUE(dev.open(0x1000));
  const RwCase cases[] = {
      {0, 16, 16},
      {KR_DEV_SIZE - 17, 16, 16},       // ends at 0x12E01F
      {KR_DEV_SIZE - 16, 16, -EACCES},  // ends at the device size
      {KR_DEV_SIZE, 0, -EACCES},
      {0, KR_DEV_SIZE, -EACCES},
      {0xFFFFFFF0, 0x20, -EACCES},  // would wrap to 0x10 in 32 bits
      {off_t(0x100000000LL), 16, -EACCES},
  };
  std::vector<char> buf(KR_DEV_SIZE + 16);
  for (const RwCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "pos 0x" << std::hex << c.pos << " count 0x" << c.count);
    ssize_t r = pread(dev.fd(), buf.data(), c.count, c.pos);
    EXPECT_EQ(c.result, r < 0 ? -errno : int(r));
    r = pwrite(dev.fd(), buf.data(), c.count, c.pos);
    EXPECT_EQ(c.result, r < 0 ? -errno : int(r));
  }
  EXPECT_EQ(-1, pread(dev.fd(), bad_ptr(), 16, 0));
  EXPECT_EQ(EFAULT, errno);
  EXPECT_EQ(-1, pwrite(dev.fd(), bad_ptr(), 16, 0));
  EXPECT_EQ(EFAULT, errno);
  // read and write advance the file position; seeking is not offered.
  ASSERT_EQ(8, read(dev.fd(), buf.data(), 8));
  ASSERT_EQ(8, read(dev.fd(), buf.data(), 8));
  EXPECT_EQ(-1, lseek(dev.fd(), 0, SEEK_SET));
  EXPECT_EQ(ESPIPE, errno);
}

TEST_F(RegionTest, OpenAndReleaseCountersSaturate) {
  ASSERT_NO_FATAL_FAILURE(reload_and_set_up());
  for (int i = 0; i < 300; i++) {
    vmtest::Fd fd(open(vmtest::kKestrunDevice, O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
  }
  EXPECT_EQ(255, param("app_open_cnt"));
  EXPECT_EQ(127, param("app_close_cnt"));
  EXPECT_TRUE(log_.contains("kestrun: opened"));
  EXPECT_TRUE(log_.contains("kestrun: releasing..."));
}

// A second open re-initialises the table; releasing a device that is no longer open only resets
// the counters.
TEST_F(RegionTest, ReopenClosesChannelsAndStaleReleaseIsHarmless) {
  Dev first;
  ASSERT_TRUE(first.open(0x1000));
  ASSERT_EQ(0, first.open_chan(ccb_v4(3, "127.0.0.1", "127.0.0.1", 30030, 30031)));
  ASSERT_EQ(1, param("rtp_channels"));
  Kmsg log;
  vmtest::Fd second(open(vmtest::kKestrunDevice, O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(log.contains("kestrun: re-opened"));
  ccb blk;
  ASSERT_TRUE(first.get_ccb(3, &blk));
  EXPECT_EQ(0, blk.flags);
  EXPECT_EQ(0, blk.sport);  // the record was reset
  second.reset();           // releases the open device
  first.close();            // releases a device that is not open any more
  EXPECT_TRUE(log.contains("kestrun: not activated"));
  EXPECT_EQ(0, param("rtp_channels"));
}

TEST_F(RegionTest, PollReportsTicksOnlyInPollMode) {
  Dev dev;
  ASSERT_TRUE(dev.open(0x1000));
  pollfd pfd{dev.fd(), POLLIN | POLLRDNORM, 0};
  ASSERT_EQ(0, dev.ioctl(RTP_IOC_SET_POLL, 1));
  EXPECT_EQ(1, param("rtp_use_poll"));
  ASSERT_EQ(1, poll(&pfd, 1, 5000));
  EXPECT_EQ(POLLIN | POLLRDNORM, pfd.revents);
  ASSERT_EQ(0, dev.ioctl(RTP_IOC_SET_POLL, 0));
  // Use up the ticks counted so far; then no tick makes the device readable.
  for (int i = 0; i < 100000 && poll(&pfd, 1, 0) == 1; i++) {
  }
  EXPECT_EQ(0, poll(&pfd, 1, 100));
  EXPECT_TRUE(log_.contains("kestrun: set rtp poll flag=1"));
}

}  // namespace
}  // namespace krtest
