// SPDX-License-Identifier: MIT
// The transmit path: send slots and send records leave as UDP packets that real sockets accept
// (the receiving stack checks the UDP checksum), over loopback, to ::1, and over a veth pair into
// a second namespace where every header field is checked on the wire.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kr_support.h"

namespace krtest {
namespace {

std::string payload(size_t n, char seed) { return pattern(n, seed); }

long long lo_stat(const char* name) {
  std::ifstream in(std::string("/sys/class/net/lo/statistics/") + name);
  long long v = -1;
  in >> v;
  return v;
}

class SendTest : public KestrunTest {
 protected:
  void SetUp() override {
    KestrunTest::SetUp();
    ASSERT_TRUE(dev_.open(KR_REGION_SIZE));
  }
  // A UDP socket on loopback and a channel sending to it.
  void loop_channel(uint32_t id, uint16_t sport, uint16_t dport, vmtest::Fd* sock) {
    sock->reset(vmtest::udp_bound("", "127.0.0.1", dport));
    ASSERT_TRUE(sock->ok()) << strerror(errno);
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(id, "127.0.0.1", "127.0.0.1", sport, dport)));
  }
  // The next datagram on sock, or "" when none came within the wait.
  static std::string next(const vmtest::Fd& sock, int timeout_ms = 5000, vmtest::SockAddr* from = nullptr) {
    char buf[2048];
    ssize_t n = vmtest::recv_wait(sock.get(), buf, sizeof buf, timeout_ms, from);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
  }
  // Sends a one-byte marker through the slot of id and expects it as the next datagram, which
  // shows that nothing else came before it.
  void expect_only_marker(uint32_t id, const vmtest::Fd& sock) {
    dev_.put_slot(id, "M");
    ASSERT_EQ(0, dev_.flush());
    EXPECT_EQ("M", next(sock));
  }
  std::string counters(uint32_t id) {
    Kmsg log;
    EXPECT_TRUE(set_param("testid", std::to_string(id)));
    EXPECT_EQ(0, dev_.close_chan(id));
    const std::string& t = log.text();
    size_t at = t.find("rtp chan id:" + std::to_string(id) + ",");
    if (at == std::string::npos) return "";
    return t.substr(at, t.find('\n', at) - at);
  }
  Dev dev_;
};

struct SlotCase {
  uint32_t len;
  bool sent;
};

TEST_F(SendTest, SlotFlushesToLoopbackSocket) {
  vmtest::Fd sock;
  ASSERT_NO_FATAL_FAILURE(loop_channel(10, 30000, 30001, &sock));
  const long long lo_rx = lo_stat("rx_packets");
  const SlotCase cases[] = {{160, true}, {448, false}, {0xFFFFFFF0u, false}, {447, true}, {0, false}};
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.len);
    std::string p = payload(c.len < KR_MAX_PAYLOAD ? c.len : 8, 'a');
    dev_.put_slot(10, p);
    dev_.put_slot_len(10, c.len);
    ASSERT_EQ(0, dev_.flush());
    EXPECT_EQ(0u, dev_.slot_len(10));
    if (c.sent) {
      vmtest::SockAddr from;
      EXPECT_EQ(p, next(sock, 5000, &from));
      ASSERT_EQ(AF_INET, from.family());
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&from.storage);
      EXPECT_EQ(30000, ntohs(sin->sin_port));
      EXPECT_EQ(ipv4("127.0.0.1"), sin->sin_addr.s_addr);
    } else {
      expect_only_marker(10, sock);
    }
  }
  // The shortcut puts each packet on lo's receive side and counts it there.
  EXPECT_EQ(lo_rx + 5, lo_stat("rx_packets"));
  EXPECT_EQ("rtp chan id:10,rx ok:0,tx ok:5,tx err:0,tx drop:2", counters(10));
}

// Channel 1024's slot would be the receive area's first record, which the collector writes: in
// slot mode the channel sends nothing from there and leaves the record as it is, even with a
// non-zero first word (as an application taking the slot for the channel's would write it). It
// sends through send records.
TEST_F(SendTest, Channel1024SendsOnlyThroughRecords) {
  vmtest::Fd sock;
  ASSERT_NO_FATAL_FAILURE(loop_channel(1024, 30010, 30011, &sock));
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(10, "127.0.0.1", "127.0.0.1", 30012, 30011)));
  // The remote sends the channel a datagram long enough to cover the slot's payload bytes.
  const std::string in = payload(200, 'k');
  vmtest::SockAddr to;
  vmtest::make_addr("127.0.0.1", 30010, &to);
  ASSERT_EQ(ssize_t(in.size()), sendto(sock.get(), in.data(), in.size(), 0, to.get(), to.len));
  ASSERT_TRUE(wait_qlen(1024, 1));
  ASSERT_EQ(1, dev_.ioctl(RTP_IOC_COLLECT, 0));
  std::vector<RecvRecord> recs = recv_records(dev_, 0, 1);
  ASSERT_EQ(1u, recs.size());
  ASSERT_EQ(1024u, recs[0].id);
  ASSERT_EQ(in, recs[0].payload);
  dev_.wr32(KR_RECV_AREA + KR_SLOT_LEN, 100);
  const std::string before(reinterpret_cast<const char*>(dev_.region() + KR_RECV_AREA), KR_SLOT_SIZE);
  ASSERT_EQ(0, dev_.flush());
  expect_only_marker(10, sock);
  EXPECT_EQ(before, std::string(reinterpret_cast<const char*>(dev_.region() + KR_RECV_AREA), KR_SLOT_SIZE));

  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 1));
  CmdQueue q(dev_, uint8_t(param("method_type")));
  dev_.put_record(0, 1024, "through a record");
  EXPECT_EQ(0, queue_flush(q, 1, 0));
  EXPECT_EQ("through a record", next(sock));
  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 0));
  EXPECT_EQ(before, std::string(reinterpret_cast<const char*>(dev_.region() + KR_RECV_AREA), KR_SLOT_SIZE));
  const ChanStat st = chan_stat(1024);
  EXPECT_EQ(1u, st.sent) << st.text;
  EXPECT_EQ(1u, st.collected);
  EXPECT_EQ(0u, st.tx_err + st.oversize);
}

// A flush lets the channel table's lock go between batches of channels and records: every
// pending payload still goes exactly once and in order (slots: most recently opened channel
// first; records: as they lie), across many batches.
TEST_F(SendTest, FlushesSendEachPayloadOnceAcrossBatches) {
  constexpr uint32_t kFirst = 100, kChannels = 150, kRecords = 300;
  vmtest::Fd sock(vmtest::udp_bound("", "127.0.0.1", 30300));
  ASSERT_TRUE(sock.ok()) << strerror(errno);
  const int rcvbuf = 8 << 20;
  ASSERT_EQ(0, setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf)) << strerror(errno);
  for (uint32_t id = kFirst; id < kFirst + kChannels; id++) {
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(id, "127.0.0.1", "127.0.0.1", uint16_t(30400 + id), 30300)));
    dev_.put_slot(id, "slot " + std::to_string(id));
  }
  ASSERT_EQ(0, dev_.flush());
  for (uint32_t id = kFirst + kChannels; id-- > kFirst;) ASSERT_EQ("slot " + std::to_string(id), next(sock));
  EXPECT_EQ("", next(sock, 200));

  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 1));
  CmdQueue q(dev_, uint8_t(param("method_type")));
  uint32_t off = 0;
  for (uint32_t i = 0; i < kRecords; i++)
    off = dev_.put_record(off, kFirst + i % kChannels, "record " + std::to_string(i));
  EXPECT_EQ(0, queue_flush(q, kRecords, 0));
  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 0));
  for (uint32_t i = 0; i < kRecords; i++) ASSERT_EQ("record " + std::to_string(i), next(sock));
  EXPECT_EQ("", next(sock, 200));
  for (uint32_t off2 = 0, i = 0; i < kRecords; i++) {
    ASSERT_EQ(0u, dev_.rd32(KR_SEND_AREA + off2)) << i;
    off2 += KR_SEND_REC_NEXT(("record " + std::to_string(i)).size());
  }
  EXPECT_EQ(3u, chan_stat(kFirst).sent);  // one slot and two records
}

// A channel whose open failed has no route and sends nothing; a later failed route change keeps
// the route the channel had.
TEST_F(SendTest, MissingRoute) {
  vmtest::Fd sock;
  ASSERT_NO_FATAL_FAILURE(loop_channel(14, 30020, 30021, &sock));
  EXPECT_EQ(-ENETUNREACH, dev_.open_chan(ccb_v4(15, "", "203.0.113.9", 30022, 30021)));
  dev_.put_slot(15, "lost");
  ASSERT_EQ(0, dev_.flush());
  EXPECT_EQ(4u, dev_.slot_len(15));  // not open: left pending
  expect_only_marker(14, sock);

  ASSERT_EQ(0, dev_.pair(RTP_IOC_SET_DADDR, 14, ipv4("203.0.113.9")));
  dev_.put_slot(14, "old route");
  ASSERT_EQ(0, dev_.flush());
  EXPECT_EQ("old route", next(sock));
}

TEST_F(SendTest, Ipv6SlotFlushesToLocalAndLoopbackAddresses) {
  LoAddr6 local("2001:db8:7::1");
  ASSERT_TRUE(local.ok());
  vmtest::Fd to_local(vmtest::udp_bound("", "2001:db8:7::1", 30031));
  vmtest::Fd to_loop(vmtest::udp_bound("", "::1", 30032));
  ASSERT_TRUE(to_local.ok() && to_loop.ok()) << strerror(errno);
  ASSERT_EQ(0, dev_.open_chan(ccb_v6(16, "2001:db8:7::1", "2001:db8:7::1", 30030, 30031)));
  const std::string p = payload(200, '6');
  dev_.put_slot(16, p);
  ASSERT_EQ(0, dev_.flush());
  vmtest::SockAddr from;
  EXPECT_EQ(p, next(to_local, 5000, &from));
  ASSERT_EQ(AF_INET6, from.family());
  EXPECT_EQ(30030, ntohs(reinterpret_cast<const sockaddr_in6*>(&from.storage)->sin6_port));

  // ::1 cannot be opened (its first 32 bits are zero) but a raw write and a reroute reach it.
  ccb b;
  ASSERT_TRUE(dev_.get_ccb(16, &b));
  in6_addr loop = IN6ADDR_LOOPBACK_INIT;
  memcpy(b.saddr6.byte, loop.s6_addr, 16);
  memcpy(b.daddr6.byte, loop.s6_addr, 16);
  b.dport = 30032;
  ASSERT_EQ(0, dev_.ioctl_ptr(RTP_IOC_SET_CCB, &b));
  ASSERT_EQ(0, dev_.ioctl(RTP_IOC_REROUTE, 16));
  dev_.put_slot(16, "to ::1");
  ASSERT_EQ(0, dev_.flush());
  EXPECT_EQ("to ::1", next(to_loop));
}

// What the peer end of a veth pair sees, frame by frame.
class WireTest : public SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    peer_ = std::make_unique<vmtest::NetNs>("krpeer");
    ASSERT_TRUE(peer_->ok());
    pair_ = std::make_unique<vmtest::VethPair>(vmtest::VethEnd{"", "kr0a", "", "fd26::1/64"},
                                               vmtest::VethEnd{"krpeer", "kr0b", "10.251.0.2/24", "fd26::2/64"});
    ASSERT_TRUE(pair_->ok());
    // The first address carries an alias label; the channel takes the one labelled kr0a.
    ASSERT_EQ(0, vmtest::ip({"addr", "add", "10.251.1.1/24", "dev", "kr0a", "label", "kr0a:1"}));
    ASSERT_EQ(0, vmtest::ip({"addr", "add", "10.251.0.1/24", "dev", "kr0a"}));
    raw_.reset(vmtest::socket_in("krpeer", AF_PACKET, SOCK_RAW, htons(ETH_P_ALL)));
    ASSERT_TRUE(raw_.ok()) << strerror(errno);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = int(vmtest::VethPair::ifindex(pair_->b()));
    ASSERT_EQ(0, bind(raw_.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll)) << strerror(errno);
  }
  void TearDown() override {
    raw_.reset();
    pair_.reset();
    peer_.reset();
    SendTest::TearDown();
  }
  // The next UDP frame of ethertype type to port dport, from its IP header on.
  std::vector<uint8_t> frame(uint16_t type, uint16_t dport) {
    uint8_t buf[2048];
    for (int i = 0; i < 200; i++) {
      ssize_t n = vmtest::recv_wait(raw_.get(), buf, sizeof buf, 5000);
      if (n < 0) break;
      if (n < 14 || (buf[12] << 8 | buf[13]) != type) continue;
      const uint8_t* ip = buf + 14;
      size_t hl = type == ETH_P_IP ? size_t(ip[0] & 0x0F) * 4 : 40;
      uint8_t proto = type == ETH_P_IP ? ip[9] : ip[6];
      if (size_t(n) < 14 + hl + 8 || proto != 17) continue;
      if ((ip[hl + 2] << 8 | ip[hl + 3]) != dport) continue;
      return std::vector<uint8_t>(ip, static_cast<const uint8_t*>(buf + n));
    }
    return {};
  }
  std::unique_ptr<vmtest::NetNs> peer_;
  std::unique_ptr<vmtest::VethPair> pair_;
  vmtest::Fd raw_;
};

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

TEST_F(WireTest, Ipv4HeadersOnTheWire) {
  vmtest::Fd sink(vmtest::udp_bound("krpeer", "10.251.0.2", 30102));
  ASSERT_TRUE(sink.ok());
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(20, "127.0.0.1", "10.251.0.2", 30100, 30102, 0xB8)));
  ccb b;
  ASSERT_TRUE(dev_.get_ccb(20, &b));
  EXPECT_EQ(ipv4("10.251.0.1"), b.saddr);  // the interface's own address, not its alias
  int prev_id = -1;
  for (size_t len : {160u, 1u, 447u}) {
    SCOPED_TRACE(len);
    const std::string p = payload(len, 'w');
    dev_.put_slot(20, p);
    ASSERT_EQ(0, dev_.flush());
    std::vector<uint8_t> ip = frame(ETH_P_IP, 30102);
    ASSERT_EQ(len + 28, ip.size());
    EXPECT_EQ(0x45, ip[0]);
    EXPECT_EQ(0xB8, ip[1]);
    EXPECT_EQ(len + 28, be16(&ip[2]));
    EXPECT_EQ(0x4000, be16(&ip[6]));  // don't fragment
    EXPECT_EQ(128, ip[8]);
    EXPECT_EQ(17, ip[9]);
    EXPECT_EQ(0xFFFF, csum_fold_sum(ip.data(), 20));
    EXPECT_EQ(0, memcmp(&ip[12], &b.saddr, 4));
    uint32_t d = ipv4("10.251.0.2");
    EXPECT_EQ(0, memcmp(&ip[16], &d, 4));
    if (prev_id >= 0) {
      EXPECT_EQ((prev_id + 1) & 0xFFFF, be16(&ip[4]));
    }
    prev_id = be16(&ip[4]);
    EXPECT_EQ(30100, be16(&ip[20]));
    EXPECT_EQ(30102, be16(&ip[22]));
    EXPECT_EQ(len + 8, be16(&ip[24]));
    EXPECT_TRUE(udp4_checksum_ok(ip.data(), ip.size()));
    EXPECT_EQ(p, std::string(ip.begin() + 28, ip.end()));
    EXPECT_EQ(p, next(sink));
  }
}

TEST_F(WireTest, Ipv6HeadersOnTheWire) {
  vmtest::Fd sink(vmtest::udp_bound("krpeer", "fd26::2", 30106));
  ASSERT_TRUE(sink.ok());
  ASSERT_EQ(0, dev_.open_chan(ccb_v6(21, "fd26::1", "fd26::2", 30104, 30106, 0xB8)));
  for (size_t len : {160u, 3u}) {
    SCOPED_TRACE(len);
    const std::string p = payload(len, 'v');
    dev_.put_slot(21, p);
    ASSERT_EQ(0, dev_.flush());
    std::vector<uint8_t> ip = frame(ETH_P_IPV6, 30106);
    ASSERT_EQ(len + 48, ip.size());
    EXPECT_EQ(0x6B, ip[0]);  // version 6, traffic class 0xB8, flow label 0
    EXPECT_EQ(0x80, ip[1]);
    EXPECT_EQ(0, ip[2] | ip[3]);
    EXPECT_EQ(len + 8, be16(&ip[4]));
    EXPECT_EQ(17, ip[6]);
    EXPECT_EQ(64, ip[7]);
    in6_addr s{}, d{};
    inet_pton(AF_INET6, "fd26::1", &s);
    inet_pton(AF_INET6, "fd26::2", &d);
    EXPECT_EQ(0, memcmp(&ip[8], s.s6_addr, 16));
    EXPECT_EQ(0, memcmp(&ip[24], d.s6_addr, 16));
    EXPECT_EQ(30104, be16(&ip[40]));
    EXPECT_EQ(30106, be16(&ip[42]));
    EXPECT_EQ(len + 8, be16(&ip[44]));
    EXPECT_TRUE(udp6_checksum_ok(ip.data(), ip.size()));
    EXPECT_EQ(p, std::string(ip.begin() + 48, ip.end()));
    EXPECT_EQ(p, next(sink));
  }
}

struct Rec {
  uint32_t off;
  uint32_t id;
  uint32_t len;  // payload length written (payload bytes up to 447, 16 for longer lengths)
  bool sent;     // handled: both words zeroed, and below the payload limit, sent
};

struct RecordCase {
  const char* name;
  std::vector<Rec> recs;
  uint32_t count, offset;
  int32_t result;
};

// Send records through the command queue's flush command.
// Channel 12 sends the records to sock_; channel 11 sends the markers to the same socket through
// its slot (a channel whose records were sent keeps its send pointers on the last record).
class RecordTest : public SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_channels());
  }
  void open_channels() {
    ASSERT_NO_FATAL_FAILURE(loop_channel(12, 30200, 30201, &sock_));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(11, "127.0.0.1", "127.0.0.1", 30199, 30201)));
    ASSERT_EQ(0, dev_.ioctl(RTP_IOC_SET_QUEUE, 1));
  }
  void TearDown() override {
    dev_.ioctl(RTP_IOC_SET_QUEUE, 0);
    SendTest::TearDown();
  }
  uint32_t len_at(uint32_t off) { return dev_.rd32(KR_SEND_AREA + off); }
  uint32_t id_at(uint32_t off) { return dev_.rd32(KR_SEND_AREA + off + 4); }
  // Writes the records of c into a cleared send area, flushes them through q and checks which
  // were handled and what arrived on sock, in order.
  void flush_case(CmdQueue& q, const RecordCase& c) {
    SCOPED_TRACE(c.name);
    memset(dev_.region() + KR_SEND_AREA, 0, KR_AREA_SIZE);
    std::vector<std::string> want;
    for (const Rec& r : c.recs) {
      std::string p = payload(r.len < KR_MAX_PAYLOAD ? r.len : 16, char('A' + (r.off & 15)));
      dev_.put_record(r.off, r.id, p);
      dev_.wr32(KR_SEND_AREA + r.off, r.len);
      if (r.sent && r.len < KR_MAX_PAYLOAD) want.push_back(p);
    }
    EXPECT_EQ(c.result, queue_flush(q, c.count, c.offset));
    for (const Rec& r : c.recs) {
      SCOPED_TRACE(r.off);
      EXPECT_EQ(r.sent ? 0u : r.len, dev_.rd32(KR_SEND_AREA + r.off));  // handled records are zeroed
      EXPECT_EQ(r.sent ? 0u : r.id, dev_.rd32(KR_SEND_AREA + r.off + 4));
    }
    for (const std::string& p : want) EXPECT_EQ(p, next(sock_));
  }
  vmtest::Fd sock_;
};

TEST_F(RecordTest, FlushWalksTheRecords) {
  const uint32_t end = KR_AREA_SIZE;
  const RecordCase cases[] = {
      {"three records", {{0, 12, 160, true}, {236, 12, 160, true}, {472, 12, 160, true}}, 3, 0, 0},
      {"count stops the walk", {{0, 12, 160, true}, {236, 12, 160, false}}, 1, 0, 0},
      {"zero length skipped by the last length",
       {{0, 12, 160, true}, {236, 12, 0, false}, {472, 12, 160, true}},
       3,
       0,
       0},
      {"zero length first", {{0, 12, 0, false}, {236, 12, 160, false}}, 2, 0, 0},
      {"bad id first", {{0, 1025, 160, false}, {236, 12, 160, false}}, 2, 0, 0},
      {"bad id skipped", {{0, 12, 160, true}, {236, 4096, 160, false}, {472, 12, 160, true}}, 3, 0, 0},
      {"closed channel passed over", {{0, 13, 160, false}, {236, 12, 160, true}}, 2, 0, 0},
      {"past the window end", {{end - 0x200, 12, 160, true}, {end - 0x200 + 236, 12, 400, false}}, 2, end - 0x200, -1},
      {"ring wraps near the end", {{end - 200, 12, 0, false}, {0, 12, 20, true}}, 1, end - 200, 0},
      {"offset beyond the area", {{0, 12, 160, false}}, 1, KR_AREA_SIZE, -1},
  };
  CmdQueue q(dev_, uint8_t(param("method_type")));
  for (const RecordCase& c : cases) {
    flush_case(q, c);
    expect_only_marker(11, sock_);
  }
  EXPECT_TRUE(log_.contains("event rtp flush:bad data[3,2]"));
  EXPECT_TRUE(log_.contains("event rtp flush:bad chanid[1025,2,2]"));
  EXPECT_TRUE(log_.contains("event rtp flush:cmd data error 524288"));
}

// An oversize record is counted and stepped over by its own length, the records after it are
// sent; only a step that would leave the window ends the walk (then with the record untouched),
// unless it was the last record asked for.
TEST_F(RecordTest, OversizeRecordsAreSteppedOver) {
  const uint32_t end = KR_AREA_SIZE, huge = 0xFFFFFFF0u;
  const uint32_t after448 = 236 + KR_SEND_REC_NEXT(448), after1001 = after448 + 236 + KR_SEND_REC_NEXT(1001);
  struct OversizeCase {
    RecordCase c;
    uint32_t oversize;  // channel 12's "tx drop" grows by this
  };
  const OversizeCase cases[] = {
      {{"among good ones",
        {{0, 12, 160, true},
         {236, 12, 448, true},
         {after448, 12, 160, true},
         {after448 + 236, 12, 1001, true},
         {after1001, 12, 160, true}},
        5,
        0,
        0},
       2},
      {{"first", {{0, 12, 500, true}, {KR_SEND_REC_NEXT(500), 12, 160, true}}, 2, 0, 0}, 1},
      {{"closed channel's passed over", {{0, 13, 500, false}, {KR_SEND_REC_NEXT(500), 12, 160, true}}, 2, 0, 0}, 0},
      {{"huge length last", {{0, 12, 160, true}, {236, 12, huge, true}}, 2, 0, 0}, 1},
      {{"huge length before others", {{0, 12, 160, true}, {236, 12, huge, false}, {472, 12, 160, false}}, 3, 0, -1}, 0},
      {{"step past the window end", {{end - 0x200, 12, 448, false}}, 2, end - 0x200, -1}, 0},
      {{"last one at the window end", {{end - 0x200, 12, 448, true}}, 1, end - 0x200, 0}, 1},
  };
  CmdQueue q(dev_, uint8_t(param("method_type")));
  for (const OversizeCase& oc : cases) {
    const uint32_t before = chan_stat(12).oversize;
    flush_case(q, oc.c);
    expect_only_marker(11, sock_);
    EXPECT_EQ(oc.oversize, chan_stat(12).oversize - before) << oc.c.name;
  }
}

TEST_F(RecordTest, ChangeRemoteAndUnsupportedCommands) {
  vmtest::Fd other(vmtest::udp_bound("", "127.0.0.1", 30202));
  ASSERT_TRUE(other.ok());
  CmdQueue q(dev_, uint8_t(param("method_type")));
  ccb change = ccb_v4(12, "", "127.0.0.1", 0, 30202);
  uint32_t bad = q.post(0x4004A102u, &change, KR_CCB_V4_SIZE);
  uint32_t good = q.post(RTP_IOC_SET_CCB, &change, KR_CCB_V4_SIZE);
  ASSERT_TRUE(q.wait_done());
  EXPECT_EQ(-1, q.result(bad));
  EXPECT_EQ(0, q.result(good));
  EXPECT_TRUE(log_.contains("kestrun: unsupported event (cmd=4004a102)"));
  dev_.put_slot(12, "moved");
  ASSERT_EQ(0, dev_.flush());
  EXPECT_EQ("moved", next(other));
  ccb b;
  ASSERT_TRUE(dev_.get_ccb(12, &b));
  EXPECT_EQ(30200, b.sport);  // only the remote changed
}

// With four queue sets each flush stays inside the 128 KiB slice of its first record.
class SliceTest : public RecordTest {
 protected:
  void SetUp() override {
    KestrunTest::SetUp();
    ASSERT_TRUE(dev_.open(0x11D000));
    ASSERT_EQ(KR_METHOD_256_MULTI, param("method_type"));
    ASSERT_NO_FATAL_FAILURE(open_channels());
  }
};

TEST_F(SliceTest, FlushStaysInItsSlice) {
  const RecordCase cases[] = {
      {"inside", {{0x21000, 12, 160, true}, {0x21000 + 236, 12, 160, true}}, 2, 0x21000, 0},
      {"past the slice end", {{0x3FE00, 12, 160, true}, {0x3FE00 + 236, 12, 250, false}}, 2, 0x3FE00, -1},
      {"wraps to the slice start", {{0x3FF40, 12, 0, false}, {0x20000, 12, 30, true}}, 1, 0x3FF40, 0},
  };
  CmdQueue q(dev_, KR_METHOD_256_MULTI, 0);
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    memset(dev_.region() + KR_SEND_AREA, 0, KR_AREA_SIZE);
    std::vector<std::string> want;
    for (const Rec& r : c.recs) {
      std::string p = payload(r.len, 'S');
      dev_.put_record(r.off, r.id, p);
      if (r.sent) want.push_back(p);
    }
    EXPECT_EQ(c.result, queue_flush(q, c.count, c.offset));
    for (const Rec& r : c.recs) EXPECT_EQ(r.sent ? 0u : r.len, len_at(r.off)) << r.off;
    for (const std::string& p : want) EXPECT_EQ(p, next(sock_));
    expect_only_marker(11, sock_);
  }
}

// A slice full of records of a closed channel and a count of 0xFFFFFFFF: the walk ends after at
// most one window's worth of records, leaves them all as they were, and the queue goes on.
TEST_F(SliceTest, EndlessCountOverClosedChannelEnds) {
  memset(dev_.region() + KR_SEND_AREA, 0, KR_AREA_SIZE);
  std::vector<uint32_t> offs;
  for (uint32_t off = 0x20000; off + KR_SEND_REC_NEXT(160) <= 0x40000; off += KR_SEND_REC_NEXT(160)) {
    dev_.put_record(off, 13, payload(160, 'c'));
    offs.push_back(off);
  }
  CmdQueue q(dev_, KR_METHOD_256_MULTI, 0);
  EXPECT_EQ(0, queue_flush(q, 0xFFFFFFFFu, 0x20000));
  uint32_t close_idx = q.post(RTP_IOC_CLOSE_CHAN, "\x0c\0\0\0", 4);
  ASSERT_TRUE(q.wait_done());
  EXPECT_EQ(0, q.result(close_idx));
  for (uint32_t off : offs) {
    ASSERT_EQ(160u, len_at(off)) << off;
    ASSERT_EQ(13u, id_at(off)) << off;
  }
  ccb b;
  ASSERT_TRUE(dev_.get_ccb(12, &b));
  EXPECT_EQ(0, b.flags);
}

}  // namespace
}  // namespace krtest
