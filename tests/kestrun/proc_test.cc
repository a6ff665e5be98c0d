// SPDX-License-Identifier: MIT
// /proc/kestrun: the summary grid and the channel files read in small pieces, a text of its own
// for every reader, the control file's commands, the tick times and the statistics dump.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kr_support.h"

namespace krtest {
namespace {

// The tests drive the module through its text files: channels are set up by ioctls on dev_, then a
// /proc/kestrun file is read, or a command is written to capture and its effect is looked up in a
// module parameter or the kernel log. Opening the device before each test resets the channel
// table, so a test sees only its own channels. Capture, binding, dump period and test channel
// belong to the module and not to a descriptor, which is why TearDown sets them again. Rows and
// steps within a test often build on the state the one before left.
class ProcTest : public KestrunTest {
 protected:
  void SetUp() override {
    KestrunTest::SetUp();
    ASSERT_TRUE(dev_.open(KR_REGION_SIZE));
  }
  void TearDown() override {
    // Runs after a failed ASSERT too, so no bound interface or zero dump period reaches the next
    // test. TI takes minutes while the parameter holds seconds: 360 is stored as 21600.
    write_ctrl("0");
    write_ctrl("B\n");
    write_ctrl("TI360");
    set_param("testid", "0");
    KestrunTest::TearDown();
  }
  Dev dev_;
};

// Channel 0 open and routed, channel 3 routed only (rerouted while closed).
TEST_F(ProcTest, SummaryShowsEveryChannel) {
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(0, "127.0.0.1", "127.0.0.1", 30600, 30601)));
  ccb b = ccb_v4(3, "127.0.0.1", "127.0.0.1", 30603, 30601);
  ASSERT_EQ(0, dev_.ioctl_ptr(RTP_IOC_SET_CCB, &b));
  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_REROUTE, 3));
  totals();  // clears the longest queue seen so far
  for (size_t chunk : {size_t(7), size_t(4096)}) {
    SCOPED_TRACE(chunk);
    const std::string t = read_text("/proc/kestrun/summary", chunk);
    ASSERT_EQ(0u, t.rfind("RTP Device Driver, Ver kestrun v2.5.0.0 ", 0)) << t.substr(0, 80);
    const size_t grid = t.find("\n  #   0   1   2   3   4   5   6   7   8   9\n000  AR N/A N/A   R N/A N/A");
    ASSERT_NE(std::string::npos, grid);
    EXPECT_NE(std::string::npos, t.find("\n010 N/A N/A N/A N/A N/A N/A N/A N/A N/A N/A\n020"));
    EXPECT_NE(std::string::npos, t.find("\n1020 N/A N/A N/A N/A N/A\ndrops:"));
    // The banner line, 103 rows of ten ids, the totals line, the polling timer's two lines.
    EXPECT_EQ(1 + 103 + 2 + 2, std::count(t.begin(), t.end(), '\n'));
    EXPECT_NE(std::string::npos, t.find(", channels:1, queue:0\npoll late:longest "));
    const size_t runs = t.find(" ms\npoll late runs: 1-9 ms:");
    ASSERT_NE(std::string::npos, runs);
    unsigned b[5];
    EXPECT_EQ(5, sscanf(t.c_str() + runs + 4,
                        "poll late runs: 1-9 ms:%u, 10-49 ms:%u, 50-199 ms:%u, 200-999 ms:%u, "
                        "1000 ms or more:%u\n",
                        &b[0], &b[1], &b[2], &b[3], &b[4]));
    EXPECT_EQ('\n', t.back());
  }
}

TEST_F(ProcTest, ChannelFileInPiecesAndOneTextPerReader) {
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(12, "127.0.0.1", "127.0.0.1", 30000, 30001)));
  vmtest::Fd sink(vmtest::udp_bound("", "127.0.0.1", 30001));
  dev_.put_slot(12, "counted");
  ASSERT_EQ(0, dev_.flush());
  dev_.put_slot_len(12, 500);
  ASSERT_EQ(0, dev_.flush());
  const std::string want =
      "012#:(AR)       127.0.0.1:30000 ==>       127.0.0.1:30001\n"
      " 1          0          1          0          0          0          0          0 \n";
  EXPECT_EQ(want, read_text("/proc/kestrun/12", 50));
  EXPECT_EQ(want, read_text("/proc/kestrun/12", 1));
  const std::string pad(12, ' ');  // endpoints are right-aligned in 21 columns
  EXPECT_EQ("000#:(--) " + pad + "0.0.0.0:0 ==> " + pad +
                "0.0.0.0:0\n"
                " 0          0          0          0          0          0          0          0 \n",
            read_text("/proc/kestrun/0"));

  // A reader half way through keeps its text while another reads the channel closed.
  vmtest::Fd first(open("/proc/kestrun/12", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(first.ok());
  char buf[256];
  ASSERT_EQ(20, read(first.get(), buf, 20));
  std::string text(buf, 20);
  ASSERT_EQ(0, dev_.close_chan(12));
  EXPECT_EQ(0u, read_text("/proc/kestrun/12").rfind("012#:(--)", 0));
  for (ssize_t n; (n = read(first.get(), buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  EXPECT_EQ(want, text);
}

struct CtrlCase {
  const char* name;
  std::string write;
  long result;
  const char* param;  // module parameter to check, or nullptr
  long long value;
  const char* log;  // expected log text, or nullptr
};

TEST_F(ProcTest, ControlFileCommands) {
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(15, "127.0.0.1", "127.0.0.1", 30615, 30601)));
  // 16 characters leave no room for the terminating NUL in an interface name of IFNAMSIZ (16)
  // bytes. The refused write still returns its full 18 bytes.
  const std::string long_name = "B" + std::string(16, 'n') + "\n";
  // Worked values: TT999 gives 999 - 3 * 256 = 231, TI005 gives 5 * 60 = 300 seconds, and C1x5
  // skips the x and reads 15. Commands cut short change nothing but still return their length.
  const CtrlCase cases[] = {
      {"log level", "L7", 2, "rtp_log_level", 7, "log level change to:7"},
      {"log level not a digit", "Lx", 2, "rtp_log_level", 7, nullptr},
      {"log level back", "L3\n", 3, "rtp_log_level", 3, "log level change to:3"},
      {"debug level", "D5", 2, "debug_level", 5, "kestrun: set debug_level to 5"},
      {"debug level back", "D2", 2, "debug_level", 2, "kestrun: set debug_level to 2"},
      {"test channel", "TT012", 5, "testid", 12, "Test chanid:12"},
      {"test channel modulo 256", "TT999\n", 6, "testid", 231, "Test chanid:231"},
      {"test channel cut short", "TT1", 3, "testid", 231, nullptr},
      {"test channel off", "TT000", 5, "testid", 0, "Test chanid:0"},
      {"dump timer", "TI005", 5, "dump_log_timer", 300, "Set dump log timer:5 minutes"},
      {"dump timer cut short", "TI05", 4, "dump_log_timer", 300, nullptr},
      {"counters", "TR", 2, nullptr, 0, "rtp open:"},
      {"queue lengths", "TQ", 2, nullptr, 0, "id:0512,queue len:max   0  now   0"},
      {"channel lines", "C15\n", 4, nullptr, 0, "015#:(AR)       127.0.0.1:30615 ==>       127.0.0.1:30601"},
      {"channel digits as they come", "C1x5", 4, nullptr, 0, "015#:(AR)"},
      {"bind", "Blo\n", 4, nullptr, 0, "kestrun: set rtp_bind_if to lo, rtp_bind_ifidx = 1"},
      {"bind a name of 16 bytes", long_name, long(long_name.size()), nullptr, 0, "refused, rtp_bind_if stays lo"},
      {"bind unknown", "Bkrnone\n", 8, nullptr, 0, "kestrun: set rtp_bind_if to krnone, rtp_bind_ifidx = 0"},
      {"unbind", "B\n", 2, nullptr, 0, "kestrun: set rtp_bind_if to , rtp_bind_ifidx = 0"},
      {"empty", "", 0, nullptr, 0, nullptr},
      {"longer than 255 bytes", "0" + std::string(299, ' '), 255, nullptr, 0, nullptr},
  };
  for (const CtrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each row, as otherwise "015#:(AR)" from the C15 row would satisfy the C1x5 row
    // as well.
    Kmsg log;
    EXPECT_EQ(c.result, write_ctrl(c.write));
    if (c.param) {
      EXPECT_EQ(c.value, param(c.param));
    }
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
  }
  // log_ reaches back to the start of the test, so it still holds what the TR row printed.
  EXPECT_TRUE(log_.contains(",rtp close:"));
  EXPECT_TRUE(log_.contains(",outLanArpCnt:0,outLanPktCnt:0"));
  vmtest::Fd fd(open("/proc/kestrun/capture", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(-1, write(fd.get(), bad_ptr(), 4));
  EXPECT_EQ(EFAULT, errno);
  struct stat st;
  ASSERT_EQ(0, stat("/proc/kestrun/capture", &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);  // written by root only
}

// A bound interface is the output device of every later route.
TEST_F(ProcTest, BoundInterfaceRoutesChannels) {
  ASSERT_EQ(4, write_ctrl("Blo\n"));
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(16, "127.0.0.1", "127.0.0.1", 30616, 30601)));
  ccb b;
  ASSERT_TRUE(dev_.get_ccb(16, &b));
  // 1 is the index of lo, taken over when the channel was opened; channel 17, opened after the
  // unbind, gets 0.
  EXPECT_EQ(1u, b.bound_dev_if);
  ASSERT_EQ(2, write_ctrl("B\n"));
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(17, "127.0.0.1", "127.0.0.1", 30617, 30601)));
  ASSERT_TRUE(dev_.get_ccb(17, &b));
  EXPECT_EQ(0u, b.bound_dev_if);
}

TEST_F(ProcTest, CaptureFlag) {
  // Each step flips the flag, so a write without effect would show; "x" is tried while capture is
  // on.
  const struct {
    const char* write;
    const char* reads;
  } steps[] = {{"1", "capture:1"}, {"0", "capture:0"}, {"1\n", "capture:1"}, {"x", "capture:0"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.write);
    ASSERT_EQ(long(strlen(s.write)), write_ctrl(s.write));
    EXPECT_EQ(s.reads, read_text("/proc/kestrun/capture", 3));
  }
}

// 64 tick times are kept; DT logs them and starts recording again.
TEST_F(ProcTest, TickTimes) {
  // Waits about 3 seconds at most; one tick per jiffy at HZ = 64 would fill the 64 places in one
  // second.
  for (int i = 0; i < 300 && param("storeIndex") < 64; i++) sleep_ms(10);
  ASSERT_EQ(64, param("storeIndex"));
  sleep_ms(50);
  EXPECT_EQ(64, param("storeIndex"));  // full: nothing more is stored
  Kmsg log;
  ASSERT_EQ(2, write_ctrl("DT"));
  EXPECT_LT(param("storeIndex"), 64);
  ASSERT_TRUE(log.wait_for("Timer timeStamp", 2000));
  // The 64 values: wall-clock milliseconds of successive ticks.
  std::vector<unsigned long> times;
  const std::string& t = log.text();
  // Each round moves to the next newline and parses the line after it, beginning below the
  // heading. Lines that don't start with a number are skipped.
  for (size_t at = t.find("Timer timeStamp"); (at = t.find('\n', at)) != std::string::npos && times.size() < 64;) {
    at++;
    unsigned long v;
    if (sscanf(t.c_str() + at, "%lu", &v) == 1) times.push_back(v);
  }
  ASSERT_EQ(64u, times.size());
  // The 32-bit difference survives a wrap (0xFFFFFFF0 to 0x10 gives 32), while a clock running
  // backwards by 1 ms gives 4294967295 and fails.
  for (size_t i = 1; i < times.size(); i++) EXPECT_LE(uint32_t(times[i] - times[i - 1]), 100000u) << i;
}

// TD dumps at once; a dump period of 0 (TI000) means no periodic dump, and the ticks go on.
TEST_F(ProcTest, StatisticsDump) {
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(1, "127.0.0.1", "127.0.0.1", 30620, 30601)));
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(600, "127.0.0.1", "127.0.0.1", 30621, 30601)));
  ASSERT_EQ(2, write_ctrl("TD"));  // clears the dump's longest queue
  char want[128];
  snprintf(want, sizeof want, "000   0001   0001    0000       %08lld %08lld", param("rtp_open_count"),
           param("rtp_close_count"));
  Kmsg log;
  ASSERT_EQ(2, write_ctrl("TD"));
  EXPECT_TRUE(log.contains("q_max rtp_ch rtcp_ch chs_reopen chs_open chs_close app_restart line_update line_number"));
  EXPECT_TRUE(log.contains(want)) << log.text();

  ASSERT_EQ(5, write_ctrl("TI000"));
  EXPECT_EQ(0, param("dump_log_timer"));
  const long long tick = param("timer_count");
  for (int i = 0; i < 500 && param("timer_count") < tick + 2; i++) sleep_ms(10);
  EXPECT_GE(param("timer_count"), tick + 2);
  EXPECT_EQ(1u, log.count("q_max rtp_ch"));
}

}  // namespace
}  // namespace krtest
