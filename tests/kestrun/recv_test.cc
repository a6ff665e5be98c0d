// SPDX-License-Identifier: MIT
// The receive path with real senders on loopback: classification with its counters, receive
// records through the collect ioctl, queue limits, forwarding with telephone events and latching.
// Every destination port has a socket bound to it, so a packet handed back to the kernel is seen
// there (and no port-unreachable message disturbs the counters).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kr_support.h"

namespace krtest {
namespace {

std::string payload(size_t n, char seed) { return pattern(n, seed); }

class RecvTest : public KestrunTest {
 protected:
  void SetUp() override {
    KestrunTest::SetUp();
    ASSERT_TRUE(dev_.open(KR_REGION_SIZE));
  }
  // A socket on the destination port (any local address): what comes back to the kernel.
  vmtest::Fd port_socket(uint16_t port) {
    vmtest::Fd fd(vmtest::udp_bound("", "0.0.0.0", port));
    EXPECT_TRUE(fd.ok()) << port << ": " << strerror(errno);
    return fd;
  }
  static std::string next(const vmtest::Fd& sock, int timeout_ms = 3000) {
    char buf[2048];
    ssize_t n = vmtest::recv_wait(sock.get(), buf, sizeof buf, timeout_ms);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
  }
  // A probe always comes back to the kernel: when it is the next datagram on sock, nothing
  // sent before it came back.
  void expect_only_probe(const UdpSender& from, uint16_t port, const vmtest::Fd& sock, const char* to = "127.0.0.1") {
    ASSERT_TRUE(from.send_to(to, port, "P2PNAT-marker"));
    EXPECT_EQ("P2PNAT-marker", next(sock));
  }
  std::vector<RecvRecord> collect(uint32_t expect) {
    long n = dev_.ioctl(RTP_IOC_COLLECT, 0);
    EXPECT_EQ(long(expect), n);
    return recv_records(dev_, 0, n > 0 ? uint32_t(n) : 0);
  }
  Dev dev_;
};

enum class Fate { kQueued, kBack, kDropped };

struct ClassCase {
  const char* name;
  const char* to;    // destination address
  uint16_t port;     // destination port
  size_t len;        // payload length
  const char* text;  // payload, when not generated
  Fate fate;
  long long other;   // other_packet delta
  uint32_t rx_drop;  // channel 3's receive drops delta
};

// Channel 3 listens on 10000 at 127.0.0.2 (so that the destination address counts), channel 4
// on 10004 at 127.0.0.1 (which accepts any destination).
TEST_F(RecvTest, ClassifiesLoopbackPackets) {
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(3, "127.0.0.2", "127.0.0.1", 10000, 10002)));
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(4, "127.0.0.1", "127.0.0.1", 10004, 10002)));
  UdpSender from("", "127.0.0.1", 10002);
  ASSERT_TRUE(from.ok());
  vmtest::Fd s10000 = port_socket(10000), s10001 = port_socket(10001), s10004 = port_socket(10004);
  const ClassCase cases[] = {
      {"open channel", "127.0.0.2", 10000, 160, nullptr, Fate::kQueued, 0, 0},
      {"no channel", "127.0.0.1", 10001, 160, nullptr, Fate::kBack, 1, 0},
      {"wrong destination", "127.0.0.3", 10000, 160, nullptr, Fate::kBack, 1, 1},
      {"loopback channel takes any destination", "127.0.0.9", 10004, 160, nullptr, Fate::kQueued, 0, 0},
      {"448 bytes in all", "127.0.0.2", 10000, 420, nullptr, Fate::kQueued, 0, 0},
      {"449 bytes in all", "127.0.0.2", 10000, 421, nullptr, Fate::kDropped, 0, 1},
      {"NAT probe", "127.0.0.2", 10000, 0, "P2PNAT probe", Fate::kBack, 1, 0},
      {"probe of five bytes", "127.0.0.2", 10000, 0, "P2PNA", Fate::kQueued, 0, 0},
      {"empty payload", "127.0.0.2", 10000, 0, "", Fate::kQueued, 0, 0},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = c.text ? std::string(c.text) : payload(c.len, 'r');
    const vmtest::Fd& sock = c.port == 10000 ? s10000 : c.port == 10001 ? s10001 : s10004;
    const uint32_t chan = c.port == 10004 ? 4 : 3;
    const Totals before = totals();
    const uint32_t drops_before = chan_stat(3).rx_drop;
    ASSERT_TRUE(from.send_to(c.to, c.port, p));
    if (c.fate == Fate::kQueued) {
      ASSERT_TRUE(wait_qlen(chan, 1));
      std::vector<RecvRecord> recs = collect(1);
      ASSERT_EQ(1u, recs.size());
      EXPECT_EQ(0u, recs[0].zero);
      EXPECT_EQ(chan, recs[0].id);
      EXPECT_EQ(ipv4("127.0.0.1"), recs[0].saddr);
      EXPECT_EQ(10002u, recs[0].sport);
      EXPECT_EQ(p.size() > KR_RECV_MAX_PAYLOAD ? 0u : p.size(), recs[0].len);
      EXPECT_EQ(p.size() > KR_RECV_MAX_PAYLOAD ? std::string() : p, recs[0].payload);
    } else if (c.fate == Fate::kBack) {
      EXPECT_EQ(p, next(sock));
    }
    if (c.port != 10001) {
      ASSERT_NO_FATAL_FAILURE(expect_only_probe(from, c.port, sock, chan == 3 ? "127.0.0.2" : "127.0.0.1"));
    }
    const Totals after = totals();
    // The probe was counted once more.
    EXPECT_EQ(c.other + (c.port != 10001 ? 1 : 0), after.other - before.other);
    EXPECT_EQ(0, after.drops - before.drops);
    EXPECT_EQ(c.rx_drop, chan_stat(3).rx_drop - drops_before);
    EXPECT_EQ(0u, chan_stat(chan).qlen);
  }
  EXPECT_TRUE(log_.contains(" len out of range: 420!"));
  EXPECT_TRUE(log_.contains("chan:3, ip: 100007f/300007f  200007f/100007f, len=188, queue_len=0"));
}

// Packets that are not UDP to this host are counted as dropped and go back once: a packet
// handed back by the backlog poll is not classified again on the hook.
TEST_F(RecvTest, OtherProtocolsAndFamiliesAreHandedBack) {
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(5, "127.0.0.1", "127.0.0.1", 10010, 10011)));
  vmtest::Fd raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP));
  ASSERT_TRUE(raw.ok()) << strerror(errno);
  tcphdr th{};
  th.source = htons(10011);
  th.dest = htons(10010);
  th.doff = 5;
  th.rst = 1;  // a reset with checksum 0: TCP drops it and never answers
  vmtest::SockAddr to;
  ASSERT_TRUE(vmtest::make_addr("127.0.0.1", 0, &to));
  Totals before = totals();
  ASSERT_EQ(ssize_t(sizeof th), sendto(raw.get(), &th, sizeof th, 0, to.get(), to.len));
  settle_totals();
  Totals after = totals();
  EXPECT_EQ(1, after.drops - before.drops);
  EXPECT_EQ(0, after.other - before.other);

  // IPv6 counts only on eth0; on lo it goes back.
  vmtest::Fd s6(vmtest::udp_bound("", "::1", 10010));
  ASSERT_TRUE(s6.ok());
  UdpSender from6("", "::1", 10011);
  before = totals();
  ASSERT_TRUE(from6.send_to("::1", 10010, "over lo"));
  EXPECT_EQ("over lo", next(s6));
  after = totals();
  EXPECT_EQ(1, after.drops - before.drops);
  EXPECT_EQ(0u, chan_stat(5).qlen);
}

// Records go one after another, one packet per channel and pass, most recently opened channel
// first; the length is rounded up to whole words.
TEST_F(RecvTest, CollectorWritesRecordsInChannelOrder) {
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(7, "127.0.0.1", "127.0.0.1", 10020, 10029)));
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(8, "127.0.0.1", "127.0.0.1", 10021, 10029)));
  vmtest::Fd s0 = port_socket(10020), s1 = port_socket(10021);
  UdpSender from("", "127.0.0.1", 10029);
  const std::string a1 = payload(5, 'a'), a2 = payload(6, 'b'), b1 = payload(160, 'c');
  ASSERT_TRUE(from.send_to("127.0.0.1", 10020, a1));
  ASSERT_TRUE(from.send_to("127.0.0.1", 10020, a2));
  ASSERT_TRUE(from.send_to("127.0.0.1", 10021, b1));
  ASSERT_TRUE(wait_qlen(7, 2));
  ASSERT_TRUE(wait_qlen(8, 1));
  std::vector<RecvRecord> recs = collect(2);
  ASSERT_EQ(2u, recs.size());
  EXPECT_EQ(8u, recs[0].id);
  EXPECT_EQ(b1, recs[0].payload);
  EXPECT_EQ(7u, recs[1].id);
  EXPECT_EQ(a1, recs[1].payload);
  EXPECT_EQ(KR_RECV_REC_NEXT(160), 180u);
  EXPECT_EQ(7u, dev_.rd32(KR_RECV_AREA + 180 + 4));
  recs = collect(1);
  ASSERT_EQ(1u, recs.size());
  EXPECT_EQ(a2, recs[0].payload);
  EXPECT_EQ(2u, chan_stat(7).collected);
  EXPECT_EQ(0, dev_.ioctl(RTP_IOC_COLLECT, 0));
  // Closing a channel frees what it has queued.
  ASSERT_TRUE(from.send_to("127.0.0.1", 10021, b1));
  ASSERT_TRUE(wait_qlen(8, 1));
  ASSERT_EQ(0, dev_.close_chan(8));
  EXPECT_EQ(0u, chan_stat(8).qlen);
  EXPECT_EQ(0, dev_.ioctl(RTP_IOC_COLLECT, 0));
}

// Limit 12: large packets stop at the limit, packets of at most 60 bytes go on up to four times
// the limit, and nothing beyond that. The summary and the statistics dump each report the
// longest queue since their own last report.
TEST_F(RecvTest, QueueLimitAndHardCap) {
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(9, "127.0.0.1", "127.0.0.1", 10030, 10031)));
  ASSERT_EQ(0, dev_.pair(RTP_IOC_SET_QLIMIT, 9, 12));
  totals();                        // clears the summary's longest queue seen so far
  ASSERT_EQ(2, write_ctrl("TD"));  // and the dump's
  vmtest::Fd sock = port_socket(10030);
  UdpSender from("", "127.0.0.1", 10031);
  for (int i = 0; i < 15; i++) ASSERT_TRUE(from.send_to("127.0.0.1", 10030, payload(33, 'q')));
  ASSERT_TRUE(wait_qlen(9, 12));
  for (int i = 0; i < 40; i++) ASSERT_TRUE(from.send_to("127.0.0.1", 10030, payload(32, 's')));
  for (int i = 0; i < 500 && chan_stat(9).rx_drop < 7; i++) sleep_ms(10);
  const ChanStat st = chan_stat(9);
  EXPECT_EQ(48u, st.qlen);
  EXPECT_EQ(3u + 4u, st.rx_drop);
  // Nothing came back to the kernel.
  EXPECT_EQ("", next(sock, 200));
  EXPECT_EQ(48, totals().queue);  // the longest queue seen, then cleared by the read
  EXPECT_EQ(0, totals().queue);
  // The summary's reads leave the dump's longest queue as it was.
  Kmsg log;
  ASSERT_EQ(2, write_ctrl("TD"));
  EXPECT_TRUE(log.contains("048   0001   0000    0000")) << log.text();
}

// In capture mode the kernel sees every packet: a copy of what is queued, and what would be
// dropped.
TEST_F(RecvTest, CaptureModeHandsCopiesBack) {
  ASSERT_EQ(0, dev_.open_chan(ccb_v4(10, "127.0.0.1", "127.0.0.1", 10060, 10061)));
  vmtest::Fd sock = port_socket(10060);
  UdpSender from("", "127.0.0.1", 10061);
  ASSERT_EQ(1, write_ctrl("1"));
  const std::string queued = payload(100, 'k'), large = payload(421, 'l');
  ASSERT_TRUE(from.send_to("127.0.0.1", 10060, queued));
  EXPECT_EQ(queued, next(sock));
  ASSERT_TRUE(from.send_to("127.0.0.1", 10060, large));
  EXPECT_EQ(large, next(sock));
  ASSERT_EQ(1, write_ctrl("0"));
  ASSERT_TRUE(from.send_to("127.0.0.1", 10060, large));
  ASSERT_NO_FATAL_FAILURE(expect_only_probe(from, 10060, sock));
  const ChanStat st = chan_stat(10);
  EXPECT_EQ(1u, st.qlen);
  EXPECT_EQ(2u, st.rx_drop);
  std::vector<RecvRecord> recs = collect(1);
  ASSERT_EQ(1u, recs.size());
  EXPECT_EQ(queued, recs[0].payload);
}

class ForwardTest : public RecvTest {
 protected:
  void SetUp() override {
    RecvTest::SetUp();
    // Channel 20 (port 10040, remote 10042) forwards to channel 21, which sends to 10051.
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(20, "127.0.0.1", "127.0.0.1", 10040, 10042)));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(21, "127.0.0.1", "127.0.0.1", 10050, 10051)));
    sink_ = port_socket(10051);
    back_ = port_socket(10040);
  }
  void forward(uint16_t flags) {
    ccb fwd{};
    fwd.chan_id = 20;
    fwd.bound_dev_if = 21;
    fwd.flags = flags;
    ASSERT_EQ(0, dev_.ioctl_ptr(RTP_IOC_SET_FORWARD, &fwd));
  }
  uint32_t remote_port() {
    uint32_t v = 0;
    EXPECT_EQ(0, dev_.pair(RTP_IOC_GET_DPORT, 20, 0, &v));
    return v;
  }
  vmtest::Fd sink_, back_;
};

struct FwdCase {
  const char* name;
  uint16_t flags;
  std::string payload;
  bool queued;  // kept for the application as well
};

TEST_F(ForwardTest, ForwardsAndKeepsWhatTheApplicationNeeds) {
  std::string event(16, '\0'), short_event(12, '\0');
  event[0] = short_event[0] = char(0x80);
  event[1] = short_event[1] = 0x65;
  event[12] = 5;
  std::string marked = event;
  marked[1] = char(0xE5);  // marker bit set: not a telephone event
  const FwdCase cases[] = {
      {"media", 0, payload(160, 'm'), false},
      {"telephone event", 0, event, true},
      {"event without its event byte", 0, short_event, false},
      {"marker set", 0, marked, false},
      {"forward and deliver", 1, payload(160, 'd'), true},
  };
  UdpSender from("", "127.0.0.1", 10042);
  for (const FwdCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(forward(c.flags));
    const Totals before = totals();
    ASSERT_TRUE(from.send_to("127.0.0.1", 10040, c.payload));
    EXPECT_EQ(c.payload, next(sink_));
    // The forwarded copy reaches the sink's port, which has no channel: one "other" packet.
    if (c.queued) {
      ASSERT_TRUE(wait_qlen(20, 1));
      std::vector<RecvRecord> recs = collect(1);
      ASSERT_EQ(1u, recs.size());
      EXPECT_EQ(c.payload, recs[0].payload);
      EXPECT_EQ(1, totals().other - before.other);
    } else {
      EXPECT_EQ(c.payload, next(back_));
      EXPECT_EQ(2, totals().other - before.other);
    }
    EXPECT_EQ(10042u, remote_port());
  }
  EXPECT_TRUE(log_.contains("kestrun: 20) type-101, event-5"));
  EXPECT_TRUE(log_.contains(" rtp_recv.c:"));
  EXPECT_TRUE(log_.contains(" need to forwarding."));
}

// Three packets in a row from a source other than the remote make it the remote; one from the
// remote in between starts the count again.
TEST_F(ForwardTest, LatchesOntoAMovedRemoteAfterThreePackets) {
  ASSERT_NO_FATAL_FAILURE(forward(0));
  UdpSender remote("", "127.0.0.1", 10042), moved("", "127.0.0.1", 10043);
  const struct {
    const UdpSender* from;
    uint32_t remote_after;
  } steps[] = {{&moved, 10042}, {&moved, 10042}, {&remote, 10042}, {&moved, 10042},
               {&moved, 10042}, {&moved, 10043}, {&moved, 10043}};
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    const std::string p = payload(40, char('a' + i));
    ASSERT_TRUE(s.from->send_to("127.0.0.1", 10040, p));
    EXPECT_EQ(p, next(back_));
    EXPECT_EQ(s.remote_after, remote_port());
  }
  ccb b;
  ASSERT_TRUE(dev_.get_ccb(20, &b));
  EXPECT_EQ(KR_CCB_OPEN | KR_CCB_ROUTED, b.flags & (KR_CCB_OPEN | KR_CCB_ROUTED));
}

// A forward channel that cannot send (closed, or beyond the table) leaves the packet to latching.
TEST_F(ForwardTest, ForwardToAClosedChannelSendsNothing) {
  UdpSender from("", "127.0.0.1", 10042);
  for (uint32_t fwd_id : {22u, 5000u}) {
    SCOPED_TRACE(fwd_id);
    ccb fwd{};
    fwd.chan_id = 20;
    fwd.bound_dev_if = fwd_id;
    ASSERT_EQ(0, dev_.ioctl_ptr(RTP_IOC_SET_FORWARD, &fwd));
    ASSERT_TRUE(from.send_to("127.0.0.1", 10040, "lost"));
    EXPECT_EQ("lost", next(back_));
  }
  ASSERT_NO_FATAL_FAILURE(forward(0));
  ASSERT_TRUE(from.send_to("127.0.0.1", 10040, "found"));
  EXPECT_EQ("found", next(sink_));
}

}  // namespace
}  // namespace krtest
