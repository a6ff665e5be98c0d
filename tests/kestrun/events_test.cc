// SPDX-License-Identifier: MIT
// Collect events from the polling timer in queue mode: every layout, the rule that the module
// stops posting while the application is more than five events behind (also across the index
// wrap), and the receive area wrapping back to its start.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kr_support.h"

namespace krtest {
namespace {

// A payload that names its channel and sequence number.
std::string tagged(uint32_t id, uint32_t seq, size_t len) {
  std::string s(len, '.');
  char head[24];
  int n = snprintf(head, sizeof head, "%u:%u;", id, seq);
  memcpy(s.data(), head, std::min(len, size_t(n)));
  return s;
}

class EventTest : public KestrunTest {
 protected:
  // Opens and maps, runs the layout ioctls, opens n channels on ports from `port`.
  void start(size_t map_size, bool v6_layout, bool multi, uint32_t n, uint16_t port) {
    ASSERT_TRUE(dev_.open(map_size));
    ASSERT_TRUE(dev_.set_layout(v6_layout, multi));
    for (uint32_t i = 0; i < n; i++) {
      ASSERT_EQ(0, dev_.open_chan(ccb_v4(100 + i, "127.0.0.1", "127.0.0.1", uint16_t(port + i), 20999)));
    }
    method_ = uint8_t(param("method_type"));
  }
  void TearDown() override {
    dev_.ioctl(RTP_IOC_SET_QUEUE, 0);
    KestrunTest::TearDown();
  }
  Dev dev_;
  uint8_t method_ = 0;
};

struct LayoutCase {
  const char* name;
  size_t map_size;
  bool v6, multi;
  uint8_t method;
};

TEST_F(EventTest, EventsInEveryLayout) {
  const LayoutCase cases[] = {
      {"1024 entries", KR_REGION_SIZE, false, false, KR_METHOD_1024},
      {"256 entries", 0x108000, false, false, KR_METHOD_256},
      {"four 256-entry sets", 0x11D000, false, false, KR_METHOD_256_MULTI},
      {"92-byte records", KR_REGION_SIZE, true, false, KR_METHOD_V6},
      {"four 92-byte sets", KR_REGION_SIZE, true, true, KR_METHOD_V6_MULTI},
  };
  UdpSender from("", "127.0.0.1", 20999);
  vmtest::Fd s0(vmtest::udp_bound("", "0.0.0.0", 21000)), s1(vmtest::udp_bound("", "0.0.0.0", 21001));
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(c.map_size, c.v6, c.multi, 2, 21000));
    ASSERT_EQ(c.method, method_);
    EventQueue events(dev_, method_);
    ASSERT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 1));
    const std::string a = tagged(100, 1, 160), b = tagged(101, 1, 20), a2 = tagged(100, 2, 3);
    ASSERT_TRUE(from.send_to("127.0.0.1", 21000, a));
    ASSERT_TRUE(from.send_to("127.0.0.1", 21001, b));
    ASSERT_TRUE(from.send_to("127.0.0.1", 21000, a2));
    std::map<uint32_t, std::vector<std::string>> got;
    uint32_t expect_offset = 0;
    while (got[100].size() + got[101].size() < 3) {
      CollectEvent ev;
      ASSERT_TRUE(events.next(&ev));
      EXPECT_EQ(RTP_IOC_COLLECT, ev.code);
      EXPECT_EQ(expect_offset, ev.offset);
      std::vector<RecvRecord> recs = recv_records(dev_, ev.offset, ev.count);
      ASSERT_EQ(ev.count, recs.size());
      for (const RecvRecord& r : recs) {
        got[r.id].push_back(r.payload);
        EXPECT_EQ(20999u, r.sport);
        expect_offset += KR_RECV_REC_NEXT(r.len);
      }
    }
    EXPECT_EQ((std::vector<std::string>{a, a2}), got[100]);
    EXPECT_EQ((std::vector<std::string>{b}), got[101]);
    dev_.ioctl(RTP_IOC_SET_QUEUE, 0);
    dev_.close();
  }
}

// The application leaves its read index at 254 while the module's write index passes the wrap:
// six events come (254 up to 3), then the module waits and the packets stay queued.
TEST_F(EventTest, FiveEventsAheadAcrossTheIndexWrap) {
  ASSERT_NO_FATAL_FAILURE(start(0x108000, false, false, 1, 21010));
  EventQueue events(dev_, method_);
  events.set_indexes(254, 254);
  vmtest::Fd sock(vmtest::udp_bound("", "0.0.0.0", 21010));
  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 1));
  UdpSender from("", "127.0.0.1", 20999);
  for (uint32_t i = 0; i < 10; i++) ASSERT_TRUE(from.send_to("127.0.0.1", 21010, tagged(100, i, 40)));
  ASSERT_TRUE(wait_qlen(100, 4));
  sleep_ms(200);  // a further twenty passes change nothing
  EXPECT_EQ(4u, events.write_index());
  EXPECT_EQ(4u, chan_stat(100).qlen);
  uint32_t seq = 0;
  for (uint32_t idx = 254; idx != 4; idx = (idx + 1) % 256) {
    CollectEvent ev = events.at(idx);
    ASSERT_EQ(1u, ev.count) << idx;
    std::vector<RecvRecord> recs = recv_records(dev_, ev.offset, 1);
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(tagged(100, seq++, 40), recs[0].payload);
  }
  events.set_read_index(4);
  for (; seq < 10; seq++) {
    CollectEvent ev;
    ASSERT_TRUE(events.next(&ev));
    std::vector<RecvRecord> recs = recv_records(dev_, ev.offset, ev.count);
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(tagged(100, seq, 40), recs[0].payload);
  }
}

// 1320 records of 400 bytes do not fit the receive area: the collector stops short of its end
// and the next event starts again at offset 0. Every packet arrives once, in order.
TEST_F(EventTest, ReceiveAreaWrapsToItsStart) {
  constexpr uint32_t kChannels = 30, kRounds = 44;
  ASSERT_NO_FATAL_FAILURE(start(KR_REGION_SIZE, false, false, kChannels, 21100));
  std::vector<vmtest::Fd> sinks;
  for (uint32_t i = 0; i < kChannels; i++) sinks.emplace_back(vmtest::udp_bound("", "0.0.0.0", uint16_t(21100 + i)));
  EventQueue events(dev_, method_);
  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 1));

  std::atomic<bool> sent{false};
  std::vector<uint32_t> next_seq(kChannels, 0);
  uint32_t total = 0, wraps = 0, last_offset = 0, max_start = 0;
  std::thread sender([&] {
    UdpSender from("", "127.0.0.1", 20999);
    for (uint32_t round = 0; round < kRounds; round++)
      for (uint32_t i = 0; i < kChannels; i++)
        from.send_to("127.0.0.1", uint16_t(21100 + i), tagged(100 + i, round, 400));
    sent = true;
  });
  while (total < kChannels * kRounds) {
    CollectEvent ev;
    if (!events.next(&ev)) break;
    if (ev.offset < last_offset) wraps++;
    last_offset = ev.offset;
    uint32_t off = ev.offset;
    for (const RecvRecord& r : recv_records(dev_, ev.offset, ev.count)) {
      max_start = std::max(max_start, off);
      off += KR_RECV_REC_NEXT(r.len);
      ASSERT_GE(r.id, 100u);
      ASSERT_LT(r.id, 100u + kChannels);
      ASSERT_EQ(tagged(r.id, next_seq[r.id - 100]++, 400), r.payload);
      total++;
    }
  }
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(kChannels * kRounds, total);
  EXPECT_EQ(1u, wraps);
  EXPECT_LT(max_start, KR_COLLECT_LIMIT);
  for (uint32_t i = 0; i < kChannels; i++) EXPECT_EQ(0u, chan_stat(100 + i).rx_drop) << i;
}

}  // namespace
}  // namespace krtest
