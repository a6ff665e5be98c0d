// SPDX-License-Identifier: MIT
// Packets the module does not take go on exactly as they came. A TAP device named eth0 carries
// hand-made frames into the kernel as a NIC driver delivers them: through its NAPI instance and
// GRO, so the pre-routing hook sees them; with RPS switched on for its queue they go through the
// backlog poll instead. Every packet kind of the table is sent once without kestrun and once
// with kestrun and its channels, and the two runs must agree on everything the kernel does with
// it: what the sockets receive (source, payload, every control message: IP options, packet info,
// hop-by-hop options), what the kernel sends back out of the device (ICMP errors, echo replies,
// resets), byte for byte, and the protocol counters.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kr_support.h"

namespace krtest {
namespace {

constexpr const char* kDev = "eth0";
constexpr const char* kVlanDev = "eth0.5";
constexpr const char* kLocal = "10.253.0.1";  // the channels' address
constexpr const char* kOther = "10.253.0.3";  // a second address of the host
constexpr const char* kPeer = "10.253.0.2";
constexpr const char* kVlanLocal = "10.253.5.1";
constexpr const char* kVlanPeer = "10.253.5.2";
constexpr const char* kLocal6 = "fd53::1";
constexpr const char* kPeer6 = "fd53::2";
constexpr const char* kVlanLocal6 = "fd53:5::1";
constexpr const char* kVlanPeer6 = "fd53:5::2";
constexpr const char* kPeerMac = "02:6b:72:00:00:01";  // the source address of eth_header()
constexpr int kIpv6FlowInfo = 11;                      // IPV6_FLOWINFO: the flow label as a control message

// Ports: kOpen has sockets and no channel; kChan is channel 60's (10.253.0.1), kFwd channel
// 61's (forwarding to 62), kChan6 the IPv6 channel 63's, 1701 channel 64's (10.253.0.1);
// kClosed has nothing; kMark is the source port of await_sentinel()'s datagram.
constexpr uint16_t kOpen = 25000, kChan = 25010, kFwd = 25020, kChan6 = 25040, kL2tp = 1701, kClosed = 25099,
                   kSrc = 25001, kMark = 25097;

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void put16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = char(v >> 8);
  (*s)[at + 1] = char(v);
}

uint16_t csum(const std::string& s, uint32_t sum = 0) {
  return uint16_t(~csum_fold_sum(reinterpret_cast<const uint8_t*>(s.data()), s.size(), sum));
}

std::string addr6(const std::string& text) {
  std::string a(16, '\0');
  inet_pton(AF_INET6, text.c_str(), &a[0]);
  return a;
}

std::string addr4(const std::string& text) {
  std::string a(4, '\0');
  inet_pton(AF_INET, text.c_str(), &a[0]);
  return a;
}

// Pseudo-header sums.
uint32_t pseudo4(const std::string& src, const std::string& dst, uint8_t proto, size_t len) {
  return csum_fold_sum(reinterpret_cast<const uint8_t*>((addr4(src) + addr4(dst)).data()), 8) + proto + uint32_t(len);
}
uint32_t pseudo6(const std::string& src, const std::string& dst, uint8_t proto, size_t len) {
  return csum_fold_sum(reinterpret_cast<const uint8_t*>((addr6(src) + addr6(dst)).data()), 32) + proto + uint32_t(len);
}

// A UDP datagram (header and payload) with its checksum for the given pseudo-header sum.
std::string udp(uint16_t sport, uint16_t dport, const std::string& payload, uint32_t pseudo) {
  std::string u(8, '\0');
  put16(&u, 0, sport);
  put16(&u, 2, dport);
  put16(&u, 4, uint16_t(8 + payload.size()));
  u += payload;
  uint16_t c = csum(u, pseudo);
  put16(&u, 6, c ? c : 0xFFFF);
  return u;
}

struct V4 {
  std::string src = kPeer, dst = kLocal;
  uint8_t proto = 17;
  std::string options;  // a multiple of 4 bytes
  uint16_t id = 0x4b52;
  uint16_t frag = 0;  // flags and offset field
  bool bad_csum = false;
};

std::string ip4(const V4& h, const std::string& body) {
  const size_t hl = 20 + h.options.size();
  std::string p(20, '\0');
  p[0] = char(0x40 | (hl / 4));
  put16(&p, 2, uint16_t(hl + body.size()));
  put16(&p, 4, h.id);
  put16(&p, 6, h.frag);
  p[8] = 64;
  p[9] = char(h.proto);
  memcpy(&p[12], addr4(h.src).data(), 4);
  memcpy(&p[16], addr4(h.dst).data(), 4);
  p += h.options;
  put16(&p, 10, uint16_t(csum(p) ^ (h.bad_csum ? 0x0101 : 0)));
  return p + body;
}

std::string udp4(const V4& h, uint16_t sport, uint16_t dport, const std::string& payload) {
  return ip4(h, udp(sport, dport, payload, pseudo4(h.src, h.dst, 17, 8 + payload.size())));
}

// The datagram's IP payload cut in two fragments, the first one carrying first_len bytes (a
// multiple of 8).
std::vector<std::string> frag4(V4 h, const std::string& body, size_t first_len) {
  V4 a = h, b = h;
  a.frag = 0x2000;
  b.frag = uint16_t(first_len / 8);
  return {ip4(a, body.substr(0, first_len)), ip4(b, body.substr(first_len))};
}

std::string ip6(const std::string& src, const std::string& dst, uint8_t next, const std::string& body) {
  std::string p(8, '\0');
  p[0] = 0x60;
  put16(&p, 4, uint16_t(body.size()));
  p[6] = char(next);
  p[7] = 64;
  return p + addr6(src) + addr6(dst) + body;
}

std::string udp6(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                 const std::string& payload) {
  return ip6(src, dst, 17, udp(sport, dport, payload, pseudo6(src, dst, 17, 8 + payload.size())));
}

// UDP behind a hop-by-hop header carrying one PadN option.
std::string udp6_hbh(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                     const std::string& payload) {
  std::string hbh("\x11\x00\x01\x04\x00\x00\x00\x00", 8);
  return ip6(src, dst, 0, hbh + udp(sport, dport, payload, pseudo6(src, dst, 17, 8 + payload.size())));
}

std::vector<std::string> frag6(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                               const std::string& payload, uint32_t id) {
  const std::string u = udp(sport, dport, payload, pseudo6(src, dst, 17, 8 + payload.size()));
  auto fh = [&](uint16_t off, bool more) {
    std::string f(8, '\0');
    f[0] = 17;
    put16(&f, 2, uint16_t(off | (more ? 1 : 0)));
    f[4] = char(id >> 24), f[5] = char(id >> 16), f[6] = char(id >> 8), f[7] = char(id);
    return f;
  };
  return {ip6(src, dst, 44, fh(0, true) + u.substr(0, 64)), ip6(src, dst, 44, fh(64, false) + u.substr(64))};
}

std::string icmp4_echo(const std::string& data) {
  std::string m("\x08\x00\x00\x00\x12\x34\x00\x01", 8);
  m += data;
  put16(&m, 2, csum(m));
  return m;
}

std::string icmp6_echo(const std::string& src, const std::string& dst, const std::string& data) {
  std::string m("\x80\x00\x00\x00\x12\x34\x00\x01", 8);
  m += data;
  put16(&m, 2, csum(m, pseudo6(src, dst, 58, m.size())));
  return ip6(src, dst, 58, m);
}

std::string tcp_syn(const V4& h, uint16_t sport, uint16_t dport) {
  std::string t(20, '\0');
  put16(&t, 0, sport);
  put16(&t, 2, dport);
  t[4] = 0x11, t[5] = 0x22, t[6] = 0x33, t[7] = 0x44;
  t[12] = 0x50;
  t[13] = 0x02;
  put16(&t, 14, 8192);
  put16(&t, 16, csum(t, pseudo4(h.src, h.dst, 6, t.size())));
  V4 v = h;
  v.proto = 6;
  return ip4(v, t);
}

// ESP in transport mode with the null cipher and no authentication, from the peer to kLocal:
// SPI, sequence number, the protected UDP datagram, padding to four bytes and the trailer.
constexpr uint32_t kSpi = 0x4b52;
std::string esp4_udp(uint16_t sport, uint16_t dport, const std::string& payload, uint32_t seq) {
  std::string e(8, '\0');
  for (int i = 0; i < 4; i++) {
    e[size_t(i)] = char(kSpi >> (24 - 8 * i));
    e[size_t(4 + i)] = char(seq >> (24 - 8 * i));
  }
  e += udp(sport, dport, payload, pseudo4(kPeer, kLocal, 17, 8 + payload.size()));
  const size_t pad = (4 - (e.size() - 8 + 2) % 4) % 4;
  for (size_t i = 1; i <= pad; i++) e += char(i);
  e += char(pad);
  e += char(17);
  V4 h;
  h.proto = 50;
  return ip4(h, e);
}

std::string vlan(uint16_t type) { return std::string{0, 5, char(type >> 8), char(type)}; }

// No-operation and a record-route option with one free slot.
const std::string kOptions("\x01\x07\x07\x04\x00\x00\x00\x00", 8);

// The counters of /proc/net/snmp and /proc/net/snmp6 that follow from received packets (and
// from the kernel's answers to them), by "Group.Name".
std::map<std::string, long long> rx_counters() {
  // Out counters only for the kernel's answers (echo replies, destination unreachable, resets):
  // the module's forwarded packets and the kernel's own listener reports and solicitations do
  // not count.
  auto wanted = [](const std::string& name) {
    static const std::vector<std::string> out = {"IcmpMsg:OutType0", "IcmpMsg:OutType3",     "Icmp:OutDestUnreachs",
                                                 "Icmp:OutEchoReps", "Tcp:OutRsts",          "Icmp6OutType1",
                                                 "Icmp6OutType129",  "Icmp6OutDestUnreachs", "Icmp6OutEchoReplies"};
    if (name.find("Out") != std::string::npos) return std::find(out.begin(), out.end(), name) != out.end();
    return name.find("Mcast") == std::string::npos && name.find("InType13") == std::string::npos &&
           name.find("InType14") == std::string::npos && name.find("Forwarding") == std::string::npos &&
           name.find("DefaultTTL") == std::string::npos && name.find("Rto") == std::string::npos &&
           name.find("MaxConn") == std::string::npos && name.find("CurrEstab") == std::string::npos;
  };
  std::map<std::string, long long> out;
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    std::istringstream n(names), v(values);
    std::string group, name, value;
    n >> group;
    v >> value;
    while (n >> name && v >> value)
      if (wanted(group + name)) out[group + name] = std::stoll(value);
  }
  std::ifstream snmp6("/proc/net/snmp6");
  std::string name;
  long long value;
  while (snmp6 >> name >> value)
    if (wanted(name)) out[name] = value;
  return out;
}

struct Sock {
  std::string name;
  vmtest::Fd fd;
};

// One case of the table: frames written in order.
struct Case {
  std::string name;
  std::vector<std::string> frames;
  std::string expect;    // where the kernel's result shows: a socket's name, "out", or "" (nothing)
  bool capture = false;  // the module run has capture mode on
};

// What happened to one case: every datagram each socket received, every frame the kernel sent
// to the peers, and the counter changes.
using Observation = std::vector<std::string>;

class HandBack : public KestrunTest, public testing::WithParamInterface<bool> {
 protected:
  bool backlog() const { return GetParam(); }

  void SetUp() override {
    KestrunTest::SetUp();
    ASSERT_TRUE(tap_.open(kDev)) << strerror(errno);
    ASSERT_TRUE(write_text(std::string("/proc/sys/net/ipv6/conf/") + kDev + "/addr_gen_mode", "1"));
    ASSERT_EQ(0, vmtest::ip({"addr", "add", std::string(kLocal) + "/24", "dev", kDev}));
    ASSERT_EQ(0, vmtest::ip({"addr", "add", std::string(kOther) + "/24", "dev", kDev}));
    ASSERT_EQ(0, vmtest::ip({"addr", "add", std::string(kLocal6) + "/64", "dev", kDev, "nodad"}));
    ASSERT_EQ(0, vmtest::ip({"link", "set", kDev, "up"}));
    ASSERT_EQ(0, vmtest::ip({"link", "add", "link", kDev, "name", kVlanDev, "type", "vlan", "id", "5"}))
        << "802.1Q support (8021q.ko) is missing";
    ASSERT_TRUE(write_text(std::string("/proc/sys/net/ipv6/conf/") + kVlanDev + "/addr_gen_mode", "1"));
    ASSERT_EQ(0, vmtest::ip({"addr", "add", std::string(kVlanLocal) + "/24", "dev", kVlanDev}));
    ASSERT_EQ(0, vmtest::ip({"addr", "add", std::string(kVlanLocal6) + "/64", "dev", kVlanDev, "nodad"}));
    ASSERT_EQ(0, vmtest::ip({"link", "set", kVlanDev, "up"}));
    for (auto [addr, dev] : {std::pair{kPeer, kDev}, {kPeer6, kDev}, {kVlanPeer, kVlanDev}, {kVlanPeer6, kVlanDev}})
      ASSERT_EQ(0, vmtest::ip({"neigh", "replace", addr, "lladdr", kPeerMac, "dev", dev, "nud", "permanent"}));
    // The forwarding channel's target lies behind a device that takes packets and answers nothing.
    ASSERT_EQ(0, vmtest::ip({"link", "add", "krdum0", "type", "dummy"}));
    ASSERT_TRUE(disable_ipv6("", "krdum0"));
    ASSERT_EQ(0, vmtest::ip({"addr", "add", "10.254.0.1/24", "dev", "krdum0"}));
    ASSERT_EQ(0, vmtest::ip({"link", "set", "krdum0", "up"}));
    // Every error is answered, however many come.
    for (const char* s : {"/proc/sys/net/ipv4/icmp_ratelimit", "/proc/sys/net/ipv6/icmp/ratelimit"}) {
      saved_sysctls_.emplace_back(s, read_text(s));
      ASSERT_TRUE(write_text(s, "0"));
    }
    const std::string rps = std::string("/sys/class/net/") + kDev + "/queues/rx-0/rps_cpus";
    // All packets are steered to one CPU's backlog (the last one, so that most cross from the
    // writer's CPU): one queue keeps them in the order written, which the sentinels rely on.
    if (backlog()) {
      const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
      std::ostringstream mask;
      mask << std::hex << (1L << (cpus - 1));
      ASSERT_TRUE(write_text(rps, mask.str()));
    }
    mac_ = mac_of(kDev);
    ASSERT_EQ(17u, mac_.size());

    auto open_sock = [this](const std::string& name, int family, uint16_t port) {
      vmtest::Fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      ASSERT_TRUE(fd.ok());
      const int on = 1;
      if (family == AF_INET) {
        for (int opt : {IP_PKTINFO, IP_RECVTTL, IP_RECVTOS, IP_RECVOPTS, IP_RETOPTS, IP_RECVORIGDSTADDR})
          ASSERT_EQ(0, setsockopt(fd.get(), SOL_IP, opt, &on, sizeof on)) << opt;
      } else {
        for (int opt : {IPV6_V6ONLY, IPV6_RECVPKTINFO, IPV6_RECVHOPLIMIT, IPV6_RECVTCLASS, IPV6_RECVHOPOPTS,
                        IPV6_RECVDSTOPTS, IPV6_RECVRTHDR, IPV6_RECVORIGDSTADDR, kIpv6FlowInfo})
          ASSERT_EQ(0, setsockopt(fd.get(), SOL_IPV6, opt, &on, sizeof on)) << opt;
      }
      vmtest::SockAddr any;
      ASSERT_TRUE(vmtest::make_addr(family == AF_INET ? "0.0.0.0" : "::", port, &any));
      ASSERT_EQ(0, bind(fd.get(), any.get(), any.len)) << name << ": " << strerror(errno);
      socks_.push_back(Sock{name, std::move(fd)});
    };
    for (uint16_t port : {kOpen, kChan, kFwd, kL2tp})
      ASSERT_NO_FATAL_FAILURE(open_sock("udp4:" + std::to_string(port), AF_INET, port));
    for (uint16_t port : {kOpen, kChan6})
      ASSERT_NO_FATAL_FAILURE(open_sock("udp6:" + std::to_string(port), AF_INET6, port));
  }

  void TearDown() override {
    vmtest::ip({"xfrm", "state", "flush"});
    dev_.close();
    if (!vmtest::module_loaded("kestrun")) load_kestrun();
    write_ctrl("0");
    socks_.clear();
    vmtest::ip({"link", "del", "krdum0"});
    vmtest::ip({"link", "del", kVlanDev});
    for (const auto& [path, value] : saved_sysctls_) write_text(path, value);
    KestrunTest::TearDown();
  }

  void load_kestrun() {
    ASSERT_EQ(0, vmtest::load_module(vmtest::kKestrunModule));
    ASSERT_TRUE(set_param("rtp_selfcheck", "1"));
    ASSERT_TRUE(set_param("debug_level", "2"));
    ASSERT_TRUE(set_param("rtp_log_level", "3"));
  }

  void unload_kestrun() {
    dev_.close();
    int rc = -1;
    for (int i = 0; i < 100 && (rc = vmtest::unload_module("kestrun")) != 0; i++) sleep_ms(20);
    ASSERT_EQ(0, rc);
  }

  // The device and the channels: 60 (kChan), 61 (kFwd, forwarding to 62, whose remote is
  // behind the dummy device), 63 (IPv6, kChan6), 64 (the L2TP port).
  void open_channels() {
    ASSERT_TRUE(dev_.open(KR_REGION_SIZE));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(60, kLocal, kPeer, kChan, kChan + 1)));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(61, kLocal, kPeer, kFwd, kFwd + 1)));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(62, "10.254.0.1", "10.254.0.2", 25030, 25031)));
    ASSERT_EQ(0, dev_.open_chan(ccb_v6(63, kLocal6, kPeer6, kChan6, kChan6 + 1)));
    ASSERT_EQ(0, dev_.open_chan(ccb_v4(64, kLocal, kPeer, kL2tp, kL2tp)));
    ccb fwd{};
    fwd.chan_id = 61;
    fwd.bound_dev_if = 62;
    ASSERT_EQ(0, dev_.ioctl_ptr(RTP_IOC_SET_FORWARD, &fwd));
  }

  std::string eth(uint16_t type, const char* dst_mac = nullptr) const {
    return eth_header(dst_mac ? dst_mac : mac_, type);
  }

  // A datagram received by a socket, as text: source, payload, flags and control messages.
  static std::string datagram(const Sock& s) {
    char buf[4096], ctrl[1024];
    sockaddr_storage from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t n = recvmsg(s.fd.get(), &msg, MSG_DONTWAIT);
    if (n < 0) return {};
    std::ostringstream out;
    out << s.name << " from " << hex(std::string(reinterpret_cast<char*>(&from), msg.msg_namelen)) << " flags "
        << msg.msg_flags << " payload " << hex(std::string(buf, size_t(n)));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      out << " cmsg " << c->cmsg_level << "/" << c->cmsg_type << ":"
          << hex(std::string(reinterpret_cast<char*>(CMSG_DATA(c)), c->cmsg_len - CMSG_LEN(0)));
    return out.str();
  }

  // A frame the kernel sent out of the TAP device to one of the peers, with the IPv4
  // identification and header checksum blanked (the kernel picks them afresh each time);
  // "" for anything else (multicast listener reports and the like).
  static std::string answer(std::string f) {
    size_t at = 14;
    if (f.size() >= 18 && uint8_t(f[12]) == 0x81 && f[13] == 0) at = 18;
    if (f.size() < at + 20) return {};
    const uint16_t type = uint16_t(uint8_t(f[at - 2]) << 8 | uint8_t(f[at - 1]));
    if (type == 0x0800) {
      const std::string dst = f.substr(at + 16, 4);
      if (dst != addr4(kPeer) && dst != addr4(kVlanPeer)) return {};
      f[at + 4] = f[at + 5] = f[at + 10] = f[at + 11] = 0;
      return "out " + hex(f);
    }
    if (type == 0x86DD && f.size() >= at + 40) {
      const std::string dst = f.substr(at + 24, 16);
      if (dst != addr6(kPeer6) && dst != addr6(kVlanPeer6)) return {};
      return "out " + hex(f);
    }
    return {};
  }

  // Sends one case and gathers what follows. A sentinel comes after the case's frames: an ARP
  // request from a hardware address of its own, whose reply the kernel sends out of the device.
  // It takes the queue the case's frames took, one packet after the other, so once its reply
  // has come everything the case led to is done, counters and all (a quiet spell would prove
  // nothing on a loaded host); ARP counts in none of them.
  Observation run(const Case& c) {
    Observation obs;
    const auto before = rx_counters();
    for (const std::string& f : c.frames) EXPECT_TRUE(tap_.send(f)) << c.name << ": " << strerror(errno);
    ++sentinels_;
    const std::string sha{2, 0x6b, 0x72, 1, char(sentinels_ >> 8), char(sentinels_)};
    std::string arp("\x00\x01\x08\x00\x06\x04\x00\x01", 8);
    arp += sha + addr4(kPeer) + std::string(6, '\0') + addr4(kLocal);
    EXPECT_TRUE(tap_.send(eth(0x0806) + arp)) << strerror(errno);
    bool reply_back = false;
    std::vector<pollfd> fds;
    for (const Sock& s : socks_) fds.push_back({s.fd.get(), POLLIN, 0});
    fds.push_back({tap_.fd(), POLLIN, 0});
    // Reads each queue poll() found ready (every one when all is set) to its end.
    auto drain = [&](bool all) {
      for (size_t i = 0; i < socks_.size(); i++)
        if (all || (fds[i].revents & POLLIN))
          for (std::string d; !(d = datagram(socks_[i])).empty();) obs.push_back(d);
      if (all || (fds.back().revents & POLLIN)) {
        char buf[4096];
        for (ssize_t r; (r = ::read(tap_.fd(), buf, sizeof buf)) > 0;) {
          const std::string f(buf, size_t(r));
          if (f.size() >= 22 && f.compare(0, 6, sha) == 0 && f.compare(12, 2, "\x08\x06") == 0 &&
              f.compare(20, 2, std::string("\x00\x02", 2)) == 0) {
            reply_back = true;
            continue;
          }
          std::string a = answer(f);
          if (!a.empty()) obs.push_back(a);
        }
      }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reply_back) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << c.name << ": no reply to the sentinel within 60 s";
        break;
      }
      if (poll(fds.data(), fds.size(), int(std::min<long long>(left.count(), 1000))) > 0) drain(false);
    }
    // Once more through every socket: a datagram enqueued before the sentinel's reply may have
    // come after poll() looked at its socket.
    drain(true);
    for (const auto& [name, value] : rx_counters()) {
      auto was = before.find(name);
      const long long delta = value - (was == before.end() ? 0 : was->second);
      if (delta) obs.push_back("counter " + name + " " + std::to_string(delta));
    }
    return obs;
  }

  std::vector<Case> table() const {
    const std::string p = pattern(120, 'h');
    V4 opts;
    opts.options = kOptions;
    V4 other;
    other.dst = kOther;
    V4 other_opts = other;
    other_opts.options = kOptions;
    V4 vl;
    vl.src = kVlanPeer;
    vl.dst = kVlanLocal;
    V4 bcast;
    bcast.dst = "10.253.0.255";
    V4 bad;
    bad.bad_csum = true;
    V4 icmp;
    icmp.proto = 1;
    auto frags = [&](uint16_t port, uint16_t id) {
      V4 h;
      h.id = id;
      std::vector<std::string> out;
      for (const std::string& f : frag4(h, udp(kSrc, port, pattern(200, 'g'), pseudo4(kPeer, kLocal, 17, 208)), 96))
        out.push_back(eth(0x0800) + f);
      return out;
    };
    auto frags6 = [&](uint16_t port, uint32_t id) {
      std::vector<std::string> out;
      for (const std::string& f : frag6(kPeer6, kLocal6, kSrc, port, pattern(150, 'G'), id))
        out.push_back(eth(0x86DD) + f);
      return out;
    };
    std::string bad_udp = udp4({}, kSrc, kOpen, p);
    bad_udp[26] ^= 0x55;
    std::string latch;
    const std::string fwd_src = "udp4:" + std::to_string(kFwd);
    const std::string l2tp_payload = std::string("\x02\x00\x00\x01\x00\x01\xff\x03\x00\x21", 10) + p;
    return {
        {"IPv4 to a socket", {eth(0x0800) + udp4({}, kSrc, kOpen, p)}, "udp4:25000"},
        {"IPv4 with options to a socket", {eth(0x0800) + udp4(opts, kSrc, kOpen, p)}, "udp4:25000"},
        {"IPv4 to a closed port", {eth(0x0800) + udp4({}, kSrc, kClosed, p)}, "out"},
        {"IPv4 with options to a closed port", {eth(0x0800) + udp4(opts, kSrc, kClosed, p)}, "out"},
        {"IPv4 to a channel's port at another address", {eth(0x0800) + udp4(other, kSrc, kChan, p)}, "udp4:25010"},
        {"IPv4 with options to a channel's port at another address",
         {eth(0x0800) + udp4(other_opts, kSrc, kChan, p)},
         "udp4:25010"},
        {"large datagram to a channel's port at another address",
         {eth(0x0800) + udp4(other, kSrc, kChan, pattern(1000, 'L'))},
         "udp4:25010"},
        {"NAT probe to a channel", {eth(0x0800) + udp4({}, kChan + 1, kChan, "P2PNAT probe")}, "udp4:25010"},
        {"oversize datagram to a channel in capture mode",
         {eth(0x0800) + udp4({}, kChan + 1, kChan, pattern(600, 'c'))},
         "udp4:25010",
         true},
        {"IPv4 fragments to a socket", frags(kOpen, 0x5001), "udp4:25000"},
        {"IPv4 fragments to a channel's port", frags(kChan, 0x5002), "udp4:25010"},
        {"IPv4 fragments to a closed port", frags(kClosed, 0x5003), "out"},
        {"ICMP echo request", {eth(0x0800) + ip4(icmp, icmp4_echo(p))}, "out"},
        {"TCP to a closed port", {eth(0x0800) + tcp_syn({}, kSrc, kChan)}, "out"},
        {"UDP checksum wrong", {eth(0x0800) + bad_udp}, ""},
        {"IPv4 header checksum wrong to a channel's port", {eth(0x0800) + udp4(bad, kSrc, kChan, p)}, ""},
        {"frame padding after the datagram",
         {eth(0x0800) + udp4({}, kSrc, kOpen, "pad") + std::string(30, 'P')},
         "udp4:25000"},
        {"broadcast", {eth(0x0800, "ff:ff:ff:ff:ff:ff") + udp4(bcast, kSrc, kOpen, p)}, "udp4:25000"},
        {"another host's frame", {eth(0x0800, "02:00:00:00:00:99") + udp4({}, kSrc, kOpen, p)}, ""},
        {"802.1Q to a socket", {eth(0x8100) + vlan(0x0800) + udp4(vl, kSrc, kOpen, p)}, "udp4:25000"},
        {"802.1Q to a channel's port", {eth(0x8100) + vlan(0x0800) + udp4(vl, kSrc, kChan, p)}, "udp4:25010"},
        {"802.1Q to a closed port", {eth(0x8100) + vlan(0x0800) + udp4(vl, kSrc, kClosed, p)}, "out"},
        {"L2TP to a channel's port at another address",
         {eth(0x0800) + udp4(other, kL2tp, kL2tp, l2tp_payload)},
         "udp4:1701"},
        {"media on a forwarding channel", {eth(0x0800) + udp4({}, kFwd + 1, kFwd, p)}, fwd_src},
        {"three from a new source on a forwarding channel",
         {eth(0x0800) + udp4({}, kFwd + 2, kFwd, p + "1"), eth(0x0800) + udp4({}, kFwd + 2, kFwd, p + "2"),
          eth(0x0800) + udp4({}, kFwd + 2, kFwd, p + "3")},
         fwd_src},
        {"IPv6 to a socket", {eth(0x86DD) + udp6(kPeer6, kLocal6, kSrc, kOpen, p)}, "udp6:25000"},
        {"IPv6 to a closed port", {eth(0x86DD) + udp6(kPeer6, kLocal6, kSrc, kClosed, p)}, "out"},
        // 40 + the payload length does not fit 16 bits (the frame is beyond the MTU, which a
        // receiving device does not enforce).
        {"IPv6 of the largest payload to a channel's port",
         {eth(0x86DD) + udp6(kPeer6, kLocal6, kSrc, kChan6, pattern(65535 - 8, 'J'))},
         "udp6:25040"},
        {"IPv6 hop-by-hop options to a channel's port",
         {eth(0x86DD) + udp6_hbh(kPeer6, kLocal6, kSrc, kChan6, p)},
         "udp6:25040"},
        {"IPv6 fragments to a socket", frags6(kOpen, 0x6001), "udp6:25000"},
        {"IPv6 fragments to a channel's port", frags6(kChan6, 0x6002), "udp6:25040"},
        {"ICMPv6 echo request", {eth(0x86DD) + icmp6_echo(kPeer6, kLocal6, p)}, "out"},
        {"IPv6 over 802.1Q to a socket",
         {eth(0x8100) + vlan(0x86DD) + udp6(kVlanPeer6, kVlanLocal6, kSrc, kOpen, p)},
         "udp6:25000"},
    };
  }

  // Whether a packet the module takes comes back as a copy in capture mode: only the backlog
  // poll passes copies on, so this tells which path the device's packets take.
  bool capture_copy_seen() {
    EXPECT_EQ(1, write_ctrl("1"));
    const std::string p = pattern(100, 'q');
    EXPECT_TRUE(tap_.send(eth(0x0800) + udp4({}, kChan + 1, kChan, p)));
    EXPECT_TRUE(wait_qlen(60, 1));
    char buf[256];
    const ssize_t n = vmtest::recv_wait(socks_[1].fd.get(), buf, sizeof buf, 1000);
    EXPECT_EQ(1, write_ctrl("0"));
    EXPECT_EQ(1, dev_.ioctl(RTP_IOC_COLLECT, 0));
    return n == ssize_t(p.size());
  }

  // Sends a sentinel datagram to the open IPv4 socket and waits for it: the device's frames
  // written before it have all been received then (they take the same queue). A flood can
  // leave the backlog full, which drops the sentinel itself: it is sent again every second.
  void await_sentinel() {
    const std::string mark = "sentinel " + std::to_string(++sentinels_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(tap_.send(eth(0x0800) + udp4({}, kMark, kOpen, mark))) << strerror(errno);
      for (ssize_t n; std::chrono::steady_clock::now() < deadline &&
                      (n = vmtest::recv_wait(socks_[0].fd.get(), buf, sizeof buf, 1000)) >= 0;)
        if (std::string(buf, size_t(n)) == mark) return;
    }
    ADD_FAILURE() << "the sentinel did not come back within 60 s";
  }

  // Packets sent out of the dummy device: those forwarded through channel 62.
  static long long dummy_tx() { return vmtest::tx_packets("krdum0"); }

  Tap tap_;
  std::string mac_;
  std::vector<Sock> socks_;
  std::vector<std::pair<std::string, std::string>> saved_sysctls_;
  Dev dev_;
  unsigned sentinels_ = 0;
};

TEST_P(HandBack, PacketsNotTakenLeaveAsTheyCame) {
  const std::vector<Case> cases = table();
  std::vector<Observation> without;
  ASSERT_NO_FATAL_FAILURE(unload_kestrun());
  for (const Case& c : cases) {
    without.push_back(run(c));
    const Observation& o = without.back();
    const bool seen = std::any_of(o.begin(), o.end(), [&](const std::string& s) {
      return !c.expect.empty() && s.compare(0, c.expect.size() + 1, c.expect + " ") == 0;
    });
    const bool any =
        std::any_of(o.begin(), o.end(), [](const std::string& s) { return s.compare(0, 8, "counter ") != 0; });
    EXPECT_TRUE(c.expect.empty() ? !any : seen) << c.name << " without the module:\n" << testing::PrintToString(o);
  }

  ASSERT_NO_FATAL_FAILURE(load_kestrun());
  ASSERT_NO_FATAL_FAILURE(open_channels());
  // The packets take the path this instance is about.
  ASSERT_EQ(backlog(), capture_copy_seen());
  const Totals start = totals();
  const long long dummy_before = dummy_tx();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].capture) {
      ASSERT_EQ(1, write_ctrl("1"));
    }
    const Observation with = run(cases[i]);
    if (cases[i].capture) {
      ASSERT_EQ(1, write_ctrl("0"));
    }
    EXPECT_EQ(without[i], with);
  }
  // The module saw them: the media was forwarded, the new source latched onto, nothing queued.
  EXPECT_EQ(4, dummy_tx() - dummy_before);
  uint32_t port = 0;
  EXPECT_EQ(0, dev_.pair(RTP_IOC_GET_DPORT, 61, 0, &port));
  EXPECT_EQ(kFwd + 2u, port);
  EXPECT_GT(totals().other - start.other, 10);
  for (uint32_t id : {60u, 61u, 63u, 64u}) EXPECT_EQ(0u, chan_stat(id).qlen) << id;
}

// A packet decrypted by IPsec comes through pre-routing again, the same packet changed in
// place: the module classifies it then, whichever path brought the encrypted one.
TEST_P(HandBack, DecryptedPacketsAreClassifiedAgain) {
  ASSERT_EQ(0, vmtest::ip({"xfrm", "state", "add", "src", kPeer, "dst", kLocal, "proto", "esp", "spi",
                           std::to_string(kSpi), "mode", "transport", "enc", "cipher_null", ""}));
  ASSERT_NO_FATAL_FAILURE(open_channels());
  const std::string media = pattern(80, 'e');
  ASSERT_TRUE(tap_.send(eth(0x0800) + esp4_udp(kChan + 1, kChan, media, 1)));
  ASSERT_TRUE(wait_qlen(60, 1));
  ASSERT_EQ(1, dev_.ioctl(RTP_IOC_COLLECT, 0));
  const std::vector<RecvRecord> recs = recv_records(dev_, 0, 1);
  ASSERT_EQ(1u, recs.size());
  EXPECT_EQ(60u, recs[0].id);
  EXPECT_EQ(kChan + 1u, recs[0].sport);
  EXPECT_EQ(media, recs[0].payload);
  // Not a channel's: after decryption it goes on to the socket.
  ASSERT_TRUE(tap_.send(eth(0x0800) + esp4_udp(kSrc, kOpen, "decrypted", 2)));
  char buf[256];
  const ssize_t n = vmtest::recv_wait(socks_[0].fd.get(), buf, sizeof buf, 3000);
  EXPECT_EQ("decrypted", std::string(buf, size_t(std::max<ssize_t>(n, 0))));
  EXPECT_EQ(-1, vmtest::recv_wait(socks_[1].fd.get(), buf, sizeof buf, 200));
}

// A remote sender hammering, for three seconds, a forwarding channel (media and telephone
// events), a channel's port at another address, a channel with oversize datagrams and with
// payloads too long for a record, and a closed port: each line the receive path writes for such
// packets comes only a few times.
TEST_P(HandBack, FloodLeavesTheLogBounded) {
  ASSERT_NO_FATAL_FAILURE(open_channels());
  Kmsg log;
  V4 other;
  other.dst = kOther;
  std::string event(16, '\0');
  event[0] = char(0x80);
  event[1] = 0x65;
  event[12] = 5;
  const std::vector<std::string> frames = {
      eth(0x0800) + udp4({}, kFwd + 1, kFwd, pattern(160, 'm')),
      eth(0x0800) + udp4({}, kFwd + 1, kFwd, event),
      eth(0x0800) + udp4(other, kSrc, kChan, pattern(40, 'w')),
      eth(0x0800) + udp4({}, kChan + 1, kChan, pattern(600, 'o')),
      eth(0x0800) + udp4({}, kChan + 1, kChan, pattern(420, 'r')),
      eth(0x0800) + udp4({}, kSrc, kClosed, pattern(40, 'c')),
  };
  const auto start = std::chrono::steady_clock::now();
  size_t rounds = 0;
  char buf[2048];
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    for (const std::string& f : frames) ASSERT_TRUE(tap_.send(f)) << strerror(errno);
    dev_.ioctl(RTP_IOC_COLLECT, 0);
    while (::read(tap_.fd(), buf, sizeof buf) > 0) {
    }
    for (const Sock& so : socks_)
      while (recv(so.fd.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    rounds++;
  }
  ASSERT_NO_FATAL_FAILURE(await_sentinel());
  const struct {
    const char* text;
    bool must_appear;
  } lines[] = {
      {" need to forwarding.", true}, {"kestrun: 61) type-101, event-5", true},
      {"chan:60, ip: ", true},        {" len out of range: 420!", true},
      {"chanid=60, flag: ", false},  // only while the module clock is on a whole second
  };
  // Without the limits the forwarding, telephone-event and record-length lines would come
  // once a round each.
  EXPECT_GT(rounds, 100u);
  for (const auto& l : lines) {
    const size_t n = log.count(l.text);
    EXPECT_LE(n, 20u) << l.text;
    if (l.must_appear) {
      EXPECT_GE(n, 1u) << l.text;
    }
  }
  size_t total = 0;
  for (char c : log.text()) total += c == '\n';
  EXPECT_LT(total, 150u) << log.text();
  // The next tests find the limits as they would be without this one.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(5500));
}

INSTANTIATE_TEST_SUITE_P(Paths, HandBack, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Backlog" : "Hook"; });

}  // namespace
}  // namespace krtest
