// SPDX-License-Identifier: MIT
// kestrun against a buggy or hostile voice application and network, inside the test VM:
//
//   kestrun_hostile SECONDS SEED
//
// The main thread runs actions from a weighted table, chosen by a PRNG seeded with SEED, until
// SECONDS have passed: boundary and random ioctls, channel churn, flushes and command-queue
// posts, layout switches, collects, re-opens, extra opens, mmap/munmap games, forks that use the
// inherited mapping, file operations, control-file writes, IP rules, /proc reads, unload attempts
// while the device is in use (refused), unload and reload of both modules while it is not, CPU
// hotplug, and switches between the two receive entries. Meanwhile other threads rewrite the
// shared region without pause, open, close and change channels, and send packets at the module
// through every way in: crafted frames over a veth pair from a second namespace (GRO on the
// receiving end: the pre-routing hook; off: the backlog poll), frames written to a TAP device
// (its NAPI instance: the hook; with RPS: the backlog), and UDP datagrams over loopback (the
// backlog).
//
// The kernel must survive it; the test harness fails on any report of the kernel's checkers.
// At the end the program checks what must still hold: both modules loaded, every CPU back
// online, the counters agreeing with the channel table, a clean open, send and receive round
// trip over loopback and over the veth pair's hook, and every /proc file readable. It prints the
// seed and the elapsed seconds; the actions follow from the seed, the interleaving with the
// other threads does not. Exit status 0 when everything held.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kr_support.h"

namespace {

using krtest::Dev;
using Clock = std::chrono::steady_clock;
using Rng = std::mt19937_64;

// The largest value the program gives RTP_IOC_IPRULE_MAX and RTP_IOC_IPBLOCK_MAX (the module
// caps both), the number of distinct rule indexes it uses (so at most that many rules exist),
// and the share of frames from ever new sources (which keep the rate table, 1000 entries, full
// and evicting). The receive path's rule and rate lookups cost a bounded number of steps per
// packet whatever these are.
constexpr uint32_t kRuleLimitMax = 0xFFFFFFFFu;
constexpr uint32_t kRuleIndexes = 64;
constexpr uint32_t kNewSourcePercent = 30;
// Frames per burst of each traffic thread (a burst every 0 to 2 ms).
constexpr uint32_t kBurst = 16;

constexpr const char* kNs = "krhost";
constexpr const char* kVethLocal = "eth0";  // IPv6 channels take packets only there
constexpr const char* kVethPeer = "krh1";
constexpr const char* kLocal4 = "10.251.0.1";
constexpr const char* kPeer4 = "10.251.0.2";
constexpr const char* kLocal6 = "fd51::1";
constexpr const char* kPeer6 = "fd51::2";
constexpr const char* kTap = "krtap0";
constexpr const char* kTapLocal = "10.250.0.1";
constexpr const char* kTapPeer = "10.250.0.2";
constexpr const char* kTapPeerMac = "02:6b:72:00:00:01";  // the source address of eth_header()
constexpr uint16_t kPortBase = 24000;                     // channels' local ports: 24000..24015
constexpr uint16_t kPorts = 16;
constexpr uint16_t kRemotePort = 24500;

std::atomic<int> g_failures{0};
std::atomic<long> g_sigio{0};
std::atomic<const char*> g_action{"setup"};  // the main thread's action, for a crash report

// A line of the program's own on the console, "FAIL: " first for a failure.
void vsay(const char* what, const char* fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  printf("kestrun_hostile: %s%s\n", what, buf);
  fflush(stdout);
}

__attribute__((format(printf, 1, 2))) void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsay("FAIL: ", fmt, ap);
  va_end(ap);
  g_failures++;
}

__attribute__((format(printf, 1, 2))) void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsay("", fmt, ap);
  va_end(ap);
}

uint32_t pick(Rng& rng, uint32_t n) { return n ? uint32_t(rng() % n) : 0; }
bool chance(Rng& rng, uint32_t percent) { return pick(rng, 100) < percent; }

// Values where checks tend to be off by one, and anything else.
uint32_t boundary(Rng& rng) {
  static const uint32_t values[] = {0,
                                    1,
                                    2,
                                    3,
                                    255,
                                    256,
                                    511,
                                    512,
                                    1023,
                                    1024,
                                    1025,
                                    4096,
                                    65535,
                                    65536,
                                    KR_MAX_PAYLOAD,
                                    KR_MAX_PAYLOAD - 1,
                                    KR_DEV_SIZE,
                                    KR_AREA_SIZE,
                                    KR_COLLECT_LIMIT,
                                    0x7FFFFFFF,
                                    0x80000000,
                                    0xFFFFFFFE,
                                    0xFFFFFFFF};
  return chance(rng, 75) ? values[pick(rng, sizeof values / sizeof values[0])] : uint32_t(rng());
}

uint32_t chan_id(Rng& rng) {
  static const uint32_t ids[] = {0, 1, 2, 3, 4, 5, 6, 7, 511, 512, 513, 1023, 1024};
  if (chance(rng, 5)) return boundary(rng);
  return chance(rng, 70) ? ids[pick(rng, sizeof ids / sizeof ids[0])] : pick(rng, KR_NUM_CHAN);
}

uint16_t local_port(Rng& rng) {
  if (chance(rng, 5)) return chance(rng, 50) ? 1701 : uint16_t(rng());
  return uint16_t(kPortBase + pick(rng, kPorts));
}

std::string random_bytes(Rng& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// A channel block as a voice application might hand it over, now and then a broken one.
ccb random_ccb(Rng& rng) {
  static const char* locals[] = {kLocal4, kTapLocal, "127.0.0.1", "", "10.251.0.9"};
  static const char* remotes[] = {kPeer4, kTapPeer, "127.0.0.1", "", "10.251.7.7", "224.0.0.1"};
  ccb b;
  if (chance(rng, 15)) {
    b = krtest::ccb_v6(chan_id(rng), kLocal6, chance(rng, 80) ? kPeer6 : "::1", local_port(rng),
                       uint16_t(kRemotePort + pick(rng, 4)));
  } else {
    b = krtest::ccb_v4(chan_id(rng), locals[pick(rng, 5)], remotes[pick(rng, 6)], local_port(rng),
                       uint16_t(kRemotePort + pick(rng, 4)), uint16_t(pick(rng, 256)));
  }
  if (chance(rng, 10)) b.bound_dev_if = boundary(rng);
  if (chance(rng, 10)) b.flags = uint16_t(rng());
  if (chance(rng, 5)) memcpy(&b, random_bytes(rng, sizeof b).data(), sizeof b);
  return b;
}

// The device as the application holds it: replaced only by the main thread, under the lock's
// exclusive side; the other threads use it under the shared side.
struct App {
  std::shared_mutex mu;
  std::unique_ptr<Dev> dev;
};

// Threads that run until stopped, pausing between rounds.
class Worker {
 public:
  // name: the thread's name (a crash report gives it).
  template <typename F>
  void start(const char* name, F body) {
    thread_ = std::thread([this, name, body]() mutable {
      prctl(PR_SET_NAME, name);
      while (!stop_) body();
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Frames for the module's receive entries: mostly UDP to the channels' ports from the peer or
// from ever new sources (which fill the rate table), and then broken ones of every kind.
std::string make_frame(Rng& rng, const std::string& dst_mac, uint32_t local4, uint32_t peer4, bool v6) {
  const uint16_t dport = chance(rng, 90) ? local_port(rng) : uint16_t(rng());
  const uint16_t sport = chance(rng, 80) ? uint16_t(kRemotePort + pick(rng, 4)) : uint16_t(rng());
  std::string payload;
  switch (pick(rng, 6)) {
    case 0:
      payload = "P2PNAT probe";
      break;
    case 1:  // a telephone event, for channels that forward
      payload = std::string("\x80\x65\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x05\x0a\x00\xa0", 16);
      break;
    default:
      payload = random_bytes(rng, pick(rng, 8) ? pick(rng, 200) : pick(rng, 1400));
  }
  uint32_t saddr = peer4;
  if (chance(rng, kNewSourcePercent)) saddr = htonl(0x0AFB0000u | pick(rng, 0x10000));  // 10.251.x.y
  std::string ip = v6 && chance(rng, 30) ? krtest::ipv6_udp(kPeer6, kLocal6, sport, dport, payload)
                                         : krtest::ipv4_udp(saddr, local4, sport, dport, payload);
  uint16_t type = ip[0] == 0x60 ? 0x86DD : 0x0800;
  switch (pick(rng, 12)) {
    case 0:  // cut anywhere
      ip.resize(pick(rng, uint32_t(ip.size())));
      break;
    case 1:  // some header bytes changed: lengths, protocol, header length
      for (uint32_t i = 0, n = 1 + pick(rng, 4); i < n && !ip.empty(); i++)
        ip[pick(rng, uint32_t(std::min<size_t>(ip.size(), 48)))] = char(rng());
      break;
    case 2:  // TCP instead of UDP (for the rules' protocol)
      if (type == 0x0800) ip[9] = 6;
      break;
    case 3:  // behind an 802.1Q tag
      ip = std::string{0, 5, char(type >> 8), char(type)} + ip;
      type = 0x8100;
      break;
    case 4:  // anything at all
      ip = random_bytes(rng, pick(rng, 100));
      break;
    default:
      break;
  }
  return krtest::eth_header(dst_mac, type) + ip;
}

// Packets at the module from the veth peer, the TAP device and loopback, in bursts.
struct Traffic {
  Worker veth, tap, loop;
  std::atomic<long> frames{0};

  void start(uint64_t seed, krtest::Tap* tap_dev) {
    veth.start("veth", [this, rng = Rng(seed ^ 0x1111), inj = std::shared_ptr<krtest::Injector>()]() mutable {
      if (!inj) inj = std::make_shared<krtest::Injector>(kNs, kVethPeer);
      static const std::string mac = krtest::mac_of(kVethLocal);
      for (uint32_t i = 0, n = 1 + pick(rng, kBurst); i < n; i++)
        if (inj->send(make_frame(rng, mac, krtest::ipv4(kLocal4), krtest::ipv4(kPeer4), true))) frames++;
      krtest::sleep_ms(int(pick(rng, 3)));
    });
    tap.start("tap", [this, rng = Rng(seed ^ 0x2222), tap_dev]() mutable {
      static const std::string mac = krtest::mac_of(kTap);
      for (uint32_t i = 0, n = 1 + pick(rng, kBurst); i < n; i++)
        if (tap_dev->send(make_frame(rng, mac, krtest::ipv4(kTapLocal), krtest::ipv4(kTapPeer), false))) frames++;
      // What the kernel and the module send out of the TAP device is read and dropped.
      char buf[2048];
      while (::read(tap_dev->fd(), buf, sizeof buf) > 0) {
      }
      krtest::sleep_ms(int(pick(rng, 3)));
    });
    loop.start("loop", [this, rng = Rng(seed ^ 0x3333)]() mutable {
      krtest::UdpSender from("", "127.0.0.1", uint16_t(kRemotePort + pick(rng, 4)));
      for (uint32_t i = 0, n = 1 + pick(rng, kBurst); i < n; i++) {
        const std::string p = random_bytes(rng, pick(rng, 8) ? pick(rng, 200) : pick(rng, 600));
        if (from.send_to("127.0.0.1", local_port(rng), p)) frames++;
      }
      krtest::sleep_ms(int(pick(rng, 3)));
    });
  }
  void stop() {
    veth.stop();
    tap.stop();
    loop.stop();
  }
};

// The region rewritten without pause while the module reads it: slot lengths, send records,
// command and event queue indexes and records, anything anywhere.
void rewrite_region(Rng& rng, const Dev& dev) {
  uint8_t* r = dev.region();
  const size_t size = dev.map_size();
  auto put32 = [&](size_t off, uint32_t v) {
    off &= ~size_t(3);
    if (off < size && size - off >= 4) __atomic_store_n(reinterpret_cast<uint32_t*>(r + off), v, __ATOMIC_RELAXED);
  };
  auto put8 = [&](size_t off, uint8_t v) {
    if (off < size) __atomic_store_n(r + off, v, __ATOMIC_RELAXED);
  };
  static const uint32_t set_starts[] = {
      0, KR_Q256_SET_SIZE, KR_QV6_SET_SIZE, KR_Q1024_SET_SIZE, 2 * KR_Q256_SET_SIZE, 3 * KR_QV6_SET_SIZE};
  const uint32_t set = KR_EVENT_AREA + set_starts[pick(rng, 6)];
  switch (pick(rng, 8)) {
    case 0:  // a slot's pending length
      put32(KR_SLOT_OFFSET(pick(rng, KR_NUM_CHAN)), boundary(rng));
      break;
    case 1: {  // a chain of send records with any lengths and ids
      size_t off = pick(rng, KR_AREA_SIZE);
      for (uint32_t i = 0, n = pick(rng, 16); i < n; i++) {
        const uint32_t len = chance(rng, 80) ? pick(rng, 480) : boundary(rng);
        put32(off + 4, chan_id(rng));
        put32(off, len);
        off += KR_SEND_REC_NEXT(len);
      }
      break;
    }
    case 2:                                          // command-queue write and read indexes of any layout
      put32(set + KR_Q1024_CMD_W, uint32_t(rng()));  // both 16-bit indexes at once
      put8(set + KR_Q256_CMD_W, uint8_t(rng()));
      put8(set + KR_QV6_CMD_R, uint8_t(rng()));
      break;
    case 3: {  // a command record with any code and payload
      static const uint32_t codes[] = {RTP_IOC_CLOSE_CHAN, RTP_IOC_REROUTE, RTP_IOC_FLUSH,      RTP_IOC_COLLECT,
                                       RTP_IOC_OPEN_CHAN,  RTP_IOC_SET_CCB, RTP_IOC_SET_FORWARD};
      const size_t rec = set + KR_Q256_CMD_REC + pick(rng, 256) * KR_REC_SIZE;
      put32(rec + 4, chance(rng, 80) ? codes[pick(rng, 7)] : uint32_t(rng()));
      for (size_t i = 12; i < KR_REC_SIZE_V6; i += 4) put32(rec + i, chance(rng, 50) ? boundary(rng) : chan_id(rng));
      break;
    }
    case 4:  // event queue indexes
      put32(set, rng());
      break;
    case 5:  // receive records being read while the module writes them
      put32(KR_RECV_AREA + pick(rng, KR_AREA_SIZE), boundary(rng));
      break;
    case 6: {  // a run of random bytes anywhere
      const size_t off = pick(rng, uint32_t(size));
      for (uint32_t i = 0, n = pick(rng, 64); i < n; i++) put8(off + i, uint8_t(rng()));
      break;
    }
    default:  // a word anywhere
      put32(pick(rng, uint32_t(size)), boundary(rng));
  }
}

// A page-aligned buffer whose last page cannot be touched: pointers near its end make the
// module's copies fault part-way.
class GuardedBuffer {
 public:
  GuardedBuffer() {
    const long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = static_cast<uint8_t*>(p == MAP_FAILED ? nullptr : p);
    if (base_) mprotect(base_ + page, size_t(page), PROT_NONE);
    end_ = base_ ? base_ + page : nullptr;
  }
  ~GuardedBuffer() {
    if (base_) munmap(base_, size_t(2 * (end_ - base_)));
  }
  // A pointer whose first `before` bytes are readable and writable.
  void* at(size_t before) const { return end_ - std::min<size_t>(before, size_t(end_ - base_)); }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* end_ = nullptr;
};

class Hostile {
 public:
  Hostile(uint64_t seed, krtest::Tap* tap) : seed_(seed), rng_(seed), tap_(tap) {}

  bool open_app(size_t map_size);
  // Runs the actions for that long, except those named in without.
  void run(int seconds, const std::vector<std::string>& without);
  void final_checks();

 private:
  struct Action {
    const char* name;
    int weight;
    void (Hostile::*run)();
    long count;
  };

  const Dev& dev() const { return *app_.dev; }
  // Whether [off, off + len) lies in the application's mapping (without a sum that wraps on 32 bits).
  bool fits(size_t off, size_t len) const {
    return app_.dev && off <= app_.dev->map_size() && len <= app_.dev->map_size() - off;
  }
  uint8_t method() const { return uint8_t(krtest::param("method_type")); }
  void start_threads();
  void stop_threads();
  void quiet_levels();

  void ioctl_known();
  void ioctl_random();
  void channels();
  void flush();
  void command_queue();
  void layout();
  void collect();
  void reopen();
  void second_open();
  void mappings();
  void fork_child();
  void file_ops();
  void control();
  void ip_rules();
  void block_source();
  void count_blocks(size_t chunk);
  void proc_reads();
  void unload_in_use();
  void reload_modules();
  void hotplug();
  void entries();

  const uint64_t seed_;
  Rng rng_;
  krtest::Tap* tap_;
  App app_;
  Traffic traffic_;
  Worker rewriter_, churn_;
  GuardedBuffer guard_;
  std::vector<int> offline_;  // CPUs this program took offline and could not bring back
  int loud_actions_ = 0;      // actions left before raised log levels are lowered again
  long reloads_ = 0, hotplugs_ = 0, forks_ = 0, max_blocks_ = 0;
};

bool Hostile::open_app(size_t map_size) {
  auto d = std::make_unique<Dev>();
  if (!d->open(map_size)) {
    fail("open and map %zu bytes: %s", map_size, strerror(errno));
    return false;
  }
  note("region at %p, %zu bytes", static_cast<void*>(d->region()), map_size);
  std::unique_lock lock(app_.mu);
  app_.dev = std::move(d);
  return true;
}

void Hostile::start_threads() {
  rewriter_.start("rewriter", [this, rng = Rng(seed_ ^ 0x4444)]() mutable {
    {
      std::shared_lock lock(app_.mu);
      if (app_.dev)
        for (uint32_t i = 0, n = 1 + pick(rng, 200); i < n; i++) rewrite_region(rng, *app_.dev);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pick(rng, 2000)));
  });
  churn_.start("churn", [this, rng = Rng(seed_ ^ 0x5555)]() mutable {
    {
      std::shared_lock lock(app_.mu);
      if (app_.dev) {
        const Dev& d = *app_.dev;
        const uint32_t id = chan_id(rng);
        switch (pick(rng, 5)) {
          case 0:
          case 1: {
            const ccb b = random_ccb(rng);
            d.open_chan(b);
            break;
          }
          case 2:
            d.close_chan(id);
            break;
          case 3:
            d.pair(RTP_IOC_SET_SPORT, id, local_port(rng));
            break;
          default:
            d.pair(RTP_IOC_SET_DADDR, id, krtest::ipv4(chance(rng, 50) ? kPeer4 : "127.0.0.1"));
        }
      }
    }
    krtest::sleep_ms(int(pick(rng, 5)));
  });
  traffic_.start(seed_, tap_);
}

void Hostile::stop_threads() {
  traffic_.stop();
  churn_.stop();
  rewriter_.stop();
}

void Hostile::quiet_levels() {
  krtest::set_param("debug_level", "2");
  krtest::set_param("rtp_log_level", "3");
}

// Every command number the module knows, three it must refuse, and the generic ones.
const uint32_t kCommands[] = {RTP_IOC_PROBE,
                              RTP_IOC_CLOSE_CHAN,
                              RTP_IOC_REROUTE,
                              RTP_IOC_FLUSH,
                              RTP_IOC_COLLECT,
                              RTP_IOC_IPRULE_MAX,
                              RTP_IOC_IPBLOCK_MAX,
                              RTP_SET_IPTAB_CHANGE,
                              RTP_IOC_DEL_IPBLOCK,
                              RTP_IOC_SET_POLL,
                              RTP_IOC_SET_QUEUE,
                              RTP_IOC_MULTI_QUEUE,
                              RTP_IOC_SET_SADDR,
                              RTP_IOC_GET_SADDR,
                              RTP_IOC_SET_DADDR,
                              RTP_IOC_GET_DADDR,
                              RTP_IOC_SET_SPORT,
                              RTP_IOC_GET_SPORT,
                              RTP_IOC_SET_DPORT,
                              RTP_IOC_GET_DPORT,
                              RTP_IOC_SET_QLIMIT,
                              RTP_IOC_GET_QLIMIT,
                              RTP_IOC_SET_FORWARD,
                              RTP_IOC_OPEN_CHAN,
                              RTP_IOC_SET_CCB,
                              RTP_IOC_GET_CCB,
                              RTP_IOC_IPRULE,
                              RTP_IOC_V6_CAP,
                              0x4004A102u,
                              0x4004A103u,
                              0x4008A111u,
                              FIONBIO,
                              FIOASYNC,
                              FIONREAD,
                              FIOCLEX};

// Commands that take their argument as a value (write, 4 bytes), not as a pointer.
bool is_value_command(uint32_t cmd) { return (cmd & 0xFFFF0000u) == 0x40040000u; }

void Hostile::ioctl_known() {
  const uint32_t cmd = kCommands[pick(rng_, sizeof kCommands / sizeof kCommands[0])];
  unsigned long arg;
  alignas(8) uint8_t buf[64];
  memcpy(buf, random_bytes(rng_, sizeof buf).data(), sizeof buf);
  if (cmd == RTP_IOC_IPRULE_MAX || cmd == RTP_IOC_IPBLOCK_MAX) {
    arg = chance(rng_, 50) ? pick(rng_, kRuleLimitMax + 1) : std::min(boundary(rng_), kRuleLimitMax);
  } else if (is_value_command(cmd)) {
    arg = chance(rng_, 70) ? chan_id(rng_) : boundary(rng_);
    if (chance(rng_, 10))
      arg |= static_cast<unsigned long>(rng_() & ~0xFFFFFFFFull);  // upper bits, where a long has them
  } else {
    switch (pick(rng_, 6)) {
      case 0:
        arg = reinterpret_cast<unsigned long>(krtest::bad_ptr());
        break;
      case 1:
        arg = 0;
        break;
      case 2:  // the copy runs into an unmapped page part-way
        arg = reinterpret_cast<unsigned long>(guard_.at(pick(rng_, KR_CCB_SIZE + 1)));
        break;
      default: {
        uint32_t* w = reinterpret_cast<uint32_t*>(buf);
        if (cmd == RTP_IOC_OPEN_CHAN || cmd == RTP_IOC_SET_CCB || cmd == RTP_IOC_SET_FORWARD) {
          const ccb b = random_ccb(rng_);
          memcpy(buf, &b, sizeof b);
        } else if (cmd == RTP_IOC_IPRULE) {
          const kr_iprule rule{pick(rng_, kRuleIndexes),
                               local_port(rng_),
                               chance(rng_, 50) ? 0u : boundary(rng_),
                               pick(rng_, 4),
                               chance(rng_, 70) ? 1 + pick(rng_, 100) : boundary(rng_),
                               boundary(rng_)};
          memcpy(buf, &rule, sizeof rule);
        } else {
          w[0] = chan_id(rng_);
          w[1] = boundary(rng_);
        }
        arg = reinterpret_cast<unsigned long>(buf);
      }
    }
  }
  dev().ioctl(cmd, arg);
}

void Hostile::ioctl_random() {
  uint32_t cmd = uint32_t(rng_());
  // Mostly the module's type with any direction, number and size.
  if (chance(rng_, 70)) cmd = (cmd & 0xC000003Fu) | (KR_IOC_TYPE << 8) | (pick(rng_, 65) << 16);
  // The rule limits stay within what the receive path can afford.
  if (cmd == RTP_IOC_IPRULE_MAX || cmd == RTP_IOC_IPBLOCK_MAX) return;
  alignas(8) uint8_t buf[128];
  memcpy(buf, random_bytes(rng_, sizeof buf).data(), sizeof buf);
  dev().ioctl(cmd, chance(rng_, 50) ? reinterpret_cast<unsigned long>(buf) : boundary(rng_));
}

void Hostile::channels() {
  for (uint32_t i = 0, n = 1 + pick(rng_, 8); i < n; i++) {
    const uint32_t id = chan_id(rng_);
    switch (pick(rng_, 9)) {
      case 0:
      case 1:
        dev().open_chan(random_ccb(rng_));
        break;
      case 2:
        dev().close_chan(id);
        break;
      case 3:
        dev().pair(RTP_IOC_SET_SPORT, id, chance(rng_, 80) ? local_port(rng_) : boundary(rng_));
        break;
      case 4:
        dev().pair(RTP_IOC_SET_DPORT, id, boundary(rng_));
        break;
      case 5:
        dev().pair(RTP_IOC_SET_QLIMIT, id, boundary(rng_));
        break;
      case 6: {  // the raw write: whatever the block says lands in the channel record
        const ccb b = random_ccb(rng_);
        dev().ioctl_ptr(RTP_IOC_SET_CCB, &b);
        break;
      }
      case 7: {
        ccb fwd = random_ccb(rng_);
        fwd.bound_dev_if = chan_id(rng_);
        dev().ioctl_ptr(RTP_IOC_SET_FORWARD, &fwd);
        break;
      }
      default:
        dev().ioctl(RTP_IOC_REROUTE, id);
    }
  }
}

void Hostile::flush() {
  for (uint32_t i = 0, n = pick(rng_, 16); i < n; i++) {
    const uint32_t id = pick(rng_, KR_NUM_CHAN);
    const uint32_t len = chance(rng_, 80) ? pick(rng_, KR_MAX_PAYLOAD) : boundary(rng_);
    if (!fits(KR_SLOT_OFFSET(id), KR_SLOT_SIZE)) continue;
    memcpy(dev().region() + KR_SLOT_OFFSET(id) + KR_SLOT_DATA, random_bytes(rng_, KR_MAX_PAYLOAD).data(),
           KR_MAX_PAYLOAD);
    dev().put_slot_len(id, len);
  }
  dev().flush();
}

void Hostile::command_queue() {
  dev().ioctl(RTP_IOC_SET_QUEUE, 1);
  const uint8_t m = method();
  const uint32_t set = (m & KR_METHOD_BIT_MULTI) ? pick(rng_, KR_QUEUE_SETS) : 0;
  const uint32_t set_size = (m & KR_METHOD_BIT_V6)                             ? KR_QV6_SET_SIZE
                            : (m == KR_METHOD_256 || m == KR_METHOD_256_MULTI) ? KR_Q256_SET_SIZE
                                                                               : KR_Q1024_SET_SIZE;
  if (!fits(KR_EVENT_AREA + kr_queue_set_offset(m, set), set_size)) return;
  krtest::CmdQueue q(dev(), m, set);
  for (uint32_t i = 0, n = 1 + pick(rng_, 30); i < n; i++) {
    const ccb b = random_ccb(rng_);
    const uint32_t id = chan_id(rng_);
    uint32_t fl[2] = {chance(rng_, 70) ? pick(rng_, 40) : boundary(rng_),
                      chance(rng_, 70) ? pick(rng_, KR_AREA_SIZE) : boundary(rng_)};
    switch (pick(rng_, 8)) {
      case 0:
        q.stage(RTP_IOC_OPEN_CHAN, &b, (m & KR_METHOD_BIT_V6) ? KR_CCB_SIZE : KR_CCB_V4_SIZE);
        break;
      case 1:
        q.stage(RTP_IOC_CLOSE_CHAN, &id, sizeof id);
        break;
      case 2:
      case 3:
        if (fits(fl[1], KR_SEND_REC_HDR + KR_MAX_PAYLOAD) && chance(rng_, 50)) {
          uint32_t off = fl[1] & ~3u;
          for (uint32_t k = 0; k < fl[0] && off + KR_SEND_REC_NEXT(KR_MAX_PAYLOAD) < KR_AREA_SIZE; k++)
            off = dev().put_record(off, chan_id(rng_), random_bytes(rng_, pick(rng_, 200)));
        }
        q.stage(RTP_IOC_FLUSH, fl, sizeof fl);
        break;
      case 4:
        q.stage(RTP_IOC_SET_CCB, &b, KR_CCB_V4_SIZE);
        break;
      case 5:
        q.stage(RTP_IOC_SET_FORWARD, &b, KR_CCB_V4_SIZE);
        break;
      case 6:
        q.stage(RTP_IOC_REROUTE, &id, sizeof id);
        break;
      default:
        q.stage(chance(rng_, 50) ? RTP_IOC_COLLECT : uint32_t(rng_()), &b, sizeof b);
    }
  }
  q.publish();
  q.wait_done(int(pick(rng_, 100)));
}

void Hostile::layout() {
  kr_capability cap{boundary(rng_), boundary(rng_), {uint32_t(rng_()), 0, 0, 0}};
  switch (pick(rng_, 4)) {
    case 0:
      dev().ioctl_ptr(RTP_IOC_V6_CAP, &cap);
      break;
    case 1:
      dev().ioctl(RTP_IOC_MULTI_QUEUE, boundary(rng_));
      break;
    case 2:
      dev().ioctl(RTP_IOC_SET_QUEUE, chance(rng_, 70) ? pick(rng_, 2) : boundary(rng_));
      break;
    default:
      dev().ioctl(RTP_IOC_SET_POLL, chance(rng_, 70) ? pick(rng_, 2) : boundary(rng_));
  }
}

void Hostile::collect() {
  const long n = dev().ioctl(RTP_IOC_COLLECT, 0);
  if (n > 0 && fits(KR_RECV_AREA, KR_AREA_SIZE)) krtest::recv_records(dev(), 0, uint32_t(n));
  const uint8_t m = method();
  if (fits(KR_EVENT_AREA, KR_Q1024_SET_SIZE)) {
    krtest::EventQueue ev(dev(), m);
    krtest::CollectEvent e;
    for (int i = 0; i < 8 && ev.next(&e, 0); i++) {
      if (e.offset < KR_AREA_SIZE) krtest::recv_records(dev(), e.offset, std::min(e.count, 64u));
    }
  }
}

void Hostile::reopen() {
  static const size_t sizes[] = {0x1000, 0x100000, 0x108000, 0x11D000, 0x12F000, KR_REGION_SIZE};
  std::unique_lock lock(app_.mu);
  app_.dev.reset();
  lock.unlock();
  open_app(chance(rng_, 60) ? KR_REGION_SIZE : sizes[pick(rng_, 6)]);
}

void Hostile::second_open() {
  vmtest::Fd fd(::open(vmtest::kKestrunDevice, O_RDWR | O_CLOEXEC));
  if (!fd.ok()) {
    fail("a second open of the device: %s", strerror(errno));
    return;
  }
  const ccb b = random_ccb(rng_);
  ::ioctl(fd.get(), RTP_IOC_OPEN_CHAN, &b);
  if (chance(rng_, 50)) ::ioctl(fd.get(), RTP_IOC_FLUSH, 0);
}

void Hostile::mappings() {
  const long page = sysconf(_SC_PAGESIZE);
  size_t len = chance(rng_, 80) ? size_t(page) * (1 + pick(rng_, KR_REGION_SIZE / uint32_t(page)))
                                : size_t(boundary(rng_)) % (4 * KR_REGION_SIZE);
  const bool priv = chance(rng_, 15);
  const int prot = chance(rng_, 80) ? PROT_READ | PROT_WRITE : PROT_READ;
  const off_t offset = chance(rng_, 80) ? 0 : off_t(page) * pick(rng_, 1024);
  void* p = mmap(nullptr, len, prot, priv ? MAP_PRIVATE : MAP_SHARED, dev().fd(), offset);
  // A private mapping is refused: the region is one, shared with the module.
  if (priv) {
    if (p != MAP_FAILED) {
      fail("a private mapping of %zu bytes was granted", len);
      munmap(p, len);
    } else if (errno != EINVAL) {
      fail("a private mapping of %zu bytes: %s, not EINVAL", len, strerror(errno));
    }
    return;
  }
  if (p == MAP_FAILED) {
    if (len > 0 && len <= KR_REGION_SIZE) fail("a shared mapping of %zu bytes: %s", len, strerror(errno));
    return;
  }
  auto* bytes = static_cast<uint8_t*>(p);
  const size_t pages = (len + size_t(page) - 1) / size_t(page);
  if (prot & PROT_WRITE) bytes[pick(rng_, uint32_t(len))] = uint8_t(rng_());
  switch (pick(rng_, 4)) {
    case 0:  // a hole in the middle: two mappings left
      if (pages > 2) {
        const size_t hole = 1 + pick(rng_, uint32_t(pages - 2));
        munmap(bytes + hole * size_t(page), size_t(page));
      }
      break;
    case 1:
      mprotect(p, size_t(page), PROT_READ);
      break;
    case 2: {  // moved and grown; the new part is never touched
      void* q = mremap(p, len, len + size_t(page), MREMAP_MAYMOVE);
      if (q != MAP_FAILED) {
        p = q;
        len += size_t(page);
      }
      break;
    }
    default:
      break;
  }
  munmap(p, len);
}

void Hostile::fork_child() {
  forks_++;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child: the inherited mapping and descriptor, then its own open; no threads, no locks.
    Rng rng(seed_ ^ uint64_t(getpid()));
    const int fd = dev().fd();
    uint8_t* r = dev().region();
    const size_t size = dev().map_size();
    for (int i = 0; i < 64; i++) r[pick(rng, uint32_t(size))] = uint8_t(rng());
    const ccb b = random_ccb(rng);
    ::ioctl(fd, RTP_IOC_OPEN_CHAN, &b);
    ::ioctl(fd, RTP_IOC_FLUSH, 0);
    if (chance(rng, 50)) munmap(r, size);
    if (chance(rng, 50)) ::close(fd);
    if (chance(rng, 10)) {
      const int fd2 = ::open(vmtest::kKestrunDevice, O_RDWR | O_CLOEXEC);
      void* p = mmap(nullptr, KR_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd2, 0);
      if (p != MAP_FAILED) static_cast<uint8_t*>(p)[pick(rng, KR_REGION_SIZE)] = 1;
    }
    _exit(0);
  }
  if (pid < 0) {
    fail("fork: %s", strerror(errno));
    return;
  }
  int status = 0;
  for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 10) {
    if (waited >= 20000) {
      fail("a forked child has not ended after 20 s");
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    krtest::sleep_ms(10);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a forked child ended with status %#x", status);
}

void Hostile::file_ops() {
  static const off_t offsets[] = {0,
                                  1,
                                  KR_RECV_AREA,
                                  KR_EVENT_AREA,
                                  KR_DEV_SIZE - 1,
                                  KR_DEV_SIZE,
                                  KR_DEV_SIZE + 1,
                                  KR_REGION_SIZE,
                                  0x7FFFFFFF,
                                  off_t(1) << 40};
  char buf[512];
  const int fd = dev().fd();
  const off_t pos = chance(rng_, 70) ? offsets[pick(rng_, 10)] : off_t(pick(rng_, KR_DEV_SIZE));
  size_t count = chance(rng_, 80) ? pick(rng_, sizeof buf) : size_t(boundary(rng_));
  void* p = buf;
  if (count > sizeof buf) p = chance(rng_, 50) ? krtest::bad_ptr() : guard_.at(sizeof buf);
  switch (pick(rng_, 6)) {
    case 0:
      if (pread(fd, p, count, pos) < 0) {
      }
      break;
    case 1:
      if (pwrite(fd, p, count, pos) < 0) {
      }
      break;
    case 2:
      lseek(fd, pos, int(pick(rng_, 3)));
      break;
    case 3: {
      pollfd pfd{fd, POLLIN, 0};
      poll(&pfd, 1, 0);
      break;
    }
    case 4: {  // SIGIO registration on and off
      fcntl(fd, F_SETOWN, getpid());
      const int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, chance(rng_, 50) ? flags | O_ASYNC : flags & ~O_ASYNC);
      break;
    }
    default:
      if (read(fd, buf, 0) < 0) {
      }
  }
}

void Hostile::control() {
  static const char* commands[] = {"1", "0", "L", "B", "DT", "D", "C", "TT", "TQ", "TR", "TI", "TD", "T?"};
  std::string cmd = commands[pick(rng_, sizeof commands / sizeof commands[0])];
  if (cmd == "L" || cmd == "D") {
    // Raised log levels flood the log with every ioctl and record: for a few actions only.
    cmd += char('0' + pick(rng_, 10));
    if (cmd.back() > '2') loud_actions_ = 1 + int(pick(rng_, 10));
  } else if (cmd == "B") {
    static const char* names[] = {
        "eth0\n", "krtap0\n", "lo\n", "\n", "nosuchif\n", "x", "a-name-longer-than-fifteen\n"};
    cmd += names[pick(rng_, 7)];
  } else if (cmd == "C" || cmd == "TT" || cmd == "TI") {
    for (uint32_t i = 0, n = pick(rng_, 5); i < n; i++) cmd += char(chance(rng_, 80) ? '0' + pick(rng_, 10) : rng_());
  } else if (cmd == "T?") {
    cmd = random_bytes(rng_, pick(rng_, 300));
  }
  krtest::write_ctrl(cmd);
  if (chance(rng_, 10)) {  // a write the module cannot read
    vmtest::Fd fd(::open("/proc/kestrun/capture", O_WRONLY | O_CLOEXEC));
    if (write(fd.get(), krtest::bad_ptr(), 8) >= 0) fail("a control write from an unmapped address was taken");
  }
  krtest::read_text("/proc/kestrun/capture", 1 + pick(rng_, 16));
}

// Reads /proc/kestrun/ipblock in reads of chunk bytes; keeps the most entries seen.
void Hostile::count_blocks(size_t chunk) {
  const std::string blocks = krtest::read_text("/proc/kestrun/ipblock", chunk);
  const long n = long(std::count(blocks.begin(), blocks.end(), '\n')) - (blocks == "\n" ? 1 : 0);
  max_blocks_ = std::max(max_blocks_, n);
}

void Hostile::ip_rules() {
  switch (pick(rng_, 5)) {
    case 0:
      dev().ioctl(chance(rng_, 50) ? RTP_IOC_IPRULE_MAX : RTP_IOC_IPBLOCK_MAX,
                  chance(rng_, 70) ? pick(rng_, 64) : pick(rng_, kRuleLimitMax + 1));
      break;
    case 1:
      dev().ioctl(RTP_IOC_DEL_IPBLOCK, chance(rng_, 80) ? pick(rng_, 8) : boundary(rng_));
      break;
    default: {
      const uint16_t lo = chance(rng_, 90) ? uint16_t(kPortBase + pick(rng_, kPorts)) : 0;
      const kr_iprule rule{pick(rng_, kRuleIndexes),
                           lo,
                           chance(rng_, 50) ? 0u : uint32_t(lo + pick(rng_, 16)),
                           pick(rng_, 3),
                           chance(rng_, 80) ? 1 + pick(rng_, 20) : boundary(rng_),
                           0};
      dev().ioctl_ptr(RTP_IOC_IPRULE, &rule);
    }
  }
  count_blocks(1 + pick(rng_, 64));
}

// A rule with a low limit on one port, held for more than one rate window (5 s) while a source
// floods that port over loopback: the source gets blocked, listed and signalled (SIGIO), and the
// other threads go on meanwhile. Elsewhere the device is released too often for that.
void Hostile::block_source() {
  const uint16_t port = uint16_t(kPortBase + pick(rng_, kPorts));
  const kr_iprule rule{pick(rng_, kRuleIndexes), port, 0, pick(rng_, 2), 1 + pick(rng_, 5), 0};
  dev().ioctl_ptr(RTP_IOC_IPRULE, &rule);
  fcntl(dev().fd(), F_SETOWN, getpid());
  fcntl(dev().fd(), F_SETFL, fcntl(dev().fd(), F_GETFL) | O_ASYNC);
  krtest::UdpSender from("", "127.0.0.1", uint16_t(kRemotePort + 10));
  for (int i = 0; i < 700; i++) {
    from.send_to("127.0.0.1", port, "flood");
    krtest::sleep_ms(10);
  }
  count_blocks(4096);
  if (chance(rng_, 50)) dev().ioctl(RTP_IOC_DEL_IPBLOCK, 1);
}

void Hostile::proc_reads() {
  static const char* files[] = {"/proc/kestrun/summary", "/proc/kestrun/capture", "/proc/kestrun/ipblock"};
  const std::string path = chance(rng_, 50) ? files[pick(rng_, 3)] : "/proc/kestrun/" + std::to_string(chan_id(rng_));
  vmtest::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return;  // ids beyond the table have no file
  char buf[4096];
  const size_t chunk = chance(rng_, 50) ? 1 + pick(rng_, 16) : sizeof buf;
  for (int i = 0; i < 4096; i++) {
    if (chance(rng_, 5)) lseek(fd.get(), off_t(pick(rng_, 200)), SEEK_SET);
    if (read(fd.get(), chance(rng_, 3) ? krtest::bad_ptr() : buf, chunk) == 0) break;
  }
}

// In use the module must stay: while the device is open, while the region is mapped, and the
// hook module while kestrun needs it.
void Hostile::unload_in_use() {
  if (vmtest::unload_module("kestrun") == 0) {
    fail("kestrun unloaded while the device was open and mapped");
    krtest::reload_kestrun_here();
    return;
  }
  if (vmtest::unload_module("kestrun_hook") == 0) fail("kestrun_hook unloaded while kestrun was loaded");
  if (vmtest::load_module(vmtest::kKestrunModule) != -EEXIST) fail("a second load of kestrun did not fail with EEXIST");
}

// With nothing open both modules go and come back; packets keep arriving meanwhile.
void Hostile::reload_modules() {
  std::unique_lock lock(app_.mu);
  app_.dev.reset();
  int rc = 0;
  for (int i = 0; i < 50 && (rc = vmtest::unload_module("kestrun")) != 0; i++) krtest::sleep_ms(20);
  if (rc != 0) {
    fail("kestrun did not unload with the device closed: %s", strerror(-rc));
    lock.unlock();
    open_app(KR_REGION_SIZE);
    return;
  }
  const auto t0 = Clock::now();
  if ((rc = vmtest::unload_module("kestrun_hook")) != 0) fail("kestrun_hook did not unload: %s", strerror(-rc));
  const auto t1 = Clock::now();
  krtest::sleep_ms(int(pick(rng_, 300)));
  if (!vmtest::module_loaded("kestrun_hook") && (rc = vmtest::load_module(vmtest::kHookModule)) != 0)
    fail("kestrun_hook did not load again: %s", strerror(-rc));
  const auto t2 = Clock::now();
  if (!krtest::reload_kestrun_here()) fail("kestrun did not load again, or its clock does not run");
  note("reload: hook unload %.1f s, hook load %.1f s, kestrun load %.1f s",
       std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
       std::chrono::duration<double>(Clock::now() - t2).count());
  reloads_++;
  krtest::set_param("rtp_selfcheck", "1");
  quiet_levels();
  lock.unlock();
  open_app(KR_REGION_SIZE);
}

std::string cpu_online_path(int cpu) { return "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online"; }

// One CPU other than CPU 0 offline for up to two seconds under the traffic, then online again.
// Not longer: on the debug kernel under emulation one CPU left alone with the traffic makes RCU
// grace periods (and with them the modules' unload) take minutes.
void Hostile::hotplug() {
  std::vector<int> candidates;
  for (int cpu = 1; cpu < CPU_SETSIZE && vmtest::file_exists("/sys/devices/system/cpu/cpu" + std::to_string(cpu));
       cpu++)
    if (krtest::read_text(cpu_online_path(cpu)) == "1\n") candidates.push_back(cpu);
  if (candidates.empty()) return;
  const int cpu = candidates[pick(rng_, uint32_t(candidates.size()))];
  if (!krtest::write_text(cpu_online_path(cpu), "0")) return;  // where the kernel refuses
  offline_.push_back(cpu);
  hotplugs_++;
  krtest::sleep_ms(int(pick(rng_, 2000)));
  if (!krtest::write_text(cpu_online_path(cpu), "1")) {
    fail("CPU %d did not come back online", cpu);
    return;
  }
  offline_.pop_back();
  hotplugs_++;
}

// The veth pair's packets through the hook (GRO) or the backlog; the TAP device's likewise
// (RPS); now and then a device down and up again under the channels' routes.
void Hostile::entries() {
  switch (pick(rng_, 4)) {
    case 0:
      krtest::ethtool_set("", kVethLocal, ETHTOOL_SGRO, pick(rng_, 2));
      break;
    case 1:
      krtest::write_text(std::string("/sys/class/net/") + kTap + "/queues/rx-0/rps_cpus", chance(rng_, 50) ? "1" : "0");
      break;
    case 2: {
      const char* dev = chance(rng_, 50) ? kVethLocal : kTap;
      vmtest::ip({"link", "set", dev, "down"});
      krtest::sleep_ms(int(pick(rng_, 50)));
      vmtest::ip({"link", "set", dev, "up"});
      break;
    }
    default:
      krtest::write_text("/proc/sys/net/core/netdev_max_backlog", chance(rng_, 50) ? "10" : "1000");
  }
}

void Hostile::run(int seconds, const std::vector<std::string>& without) {
  Action actions[] = {
      {"ioctl_known", 20, &Hostile::ioctl_known, 0},
      {"ioctl_random", 6, &Hostile::ioctl_random, 0},
      {"channels", 14, &Hostile::channels, 0},
      {"flush", 10, &Hostile::flush, 0},
      {"command_queue", 10, &Hostile::command_queue, 0},
      {"layout", 4, &Hostile::layout, 0},
      {"collect", 8, &Hostile::collect, 0},
      {"reopen", 2, &Hostile::reopen, 0},
      {"second_open", 1, &Hostile::second_open, 0},
      {"mappings", 4, &Hostile::mappings, 0},
      {"fork", 2, &Hostile::fork_child, 0},
      {"file_ops", 5, &Hostile::file_ops, 0},
      {"control", 4, &Hostile::control, 0},
      {"ip_rules", 5, &Hostile::ip_rules, 0},
      {"block_source", 1, &Hostile::block_source, 0},
      {"proc_reads", 3, &Hostile::proc_reads, 0},
      {"unload_in_use", 1, &Hostile::unload_in_use, 0},
      {"reload_modules", 1, &Hostile::reload_modules, 0},
      {"hotplug", 2, &Hostile::hotplug, 0},
      {"entries", 2, &Hostile::entries, 0},
  };
  for (const std::string& name : without) {
    Action* a = std::find_if(std::begin(actions), std::end(actions), [&](const Action& x) { return name == x.name; });
    if (a == std::end(actions)) {
      fail("there is no action %s", name.c_str());
      return;
    }
    a->weight = 0;
  }
  int total_weight = 0;
  for (const Action& a : actions) total_weight += a.weight;
  start_threads();
  const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
  auto next_report = start + std::chrono::seconds(30);
  long done = 0;
  while (Clock::now() < end) {
    int w = int(pick(rng_, uint32_t(total_weight)));
    Action* a = actions;
    while (w >= a->weight) w -= a++->weight;
    if (!app_.dev && a->run != &Hostile::reload_modules) {
      open_app(KR_REGION_SIZE);
      if (!app_.dev) break;
    }
    const auto began = Clock::now();
    g_action = a->name;
    (this->*(a->run))();
    g_action = "between actions";
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    if (took > 5) note("%s took %.1f s", a->name, took);
    a->count++;
    done++;
    if (loud_actions_ > 0 && --loud_actions_ == 0) quiet_levels();
    if (Clock::now() >= next_report) {
      note("%lld s: %ld actions, %ld frames sent, %ld reloads, %ld CPU hotplug steps",
           (long long)std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), done,
           traffic_.frames.load(), reloads_, hotplugs_);
      next_report += std::chrono::seconds(30);
    }
  }
  stop_threads();
  quiet_levels();
  std::string counts;
  for (const Action& a : actions) counts += std::string(" ") + a.name + "=" + std::to_string(a.count);
  note("actions:%s", counts.c_str());
  note("%ld frames sent, %ld reloads, %ld CPU hotplug steps, %ld forks, %ld SIGIO, at most %ld sources blocked at once",
       traffic_.frames.load(), reloads_, hotplugs_, forks_, g_sigio.load(), max_blocks_);
}

// What must hold after all that.
void Hostile::final_checks() {
  for (int cpu : offline_)
    if (!krtest::write_text(cpu_online_path(cpu), "1")) fail("CPU %d did not come back online", cpu);
  offline_.clear();
  {
    std::unique_lock lock(app_.mu);
    app_.dev.reset();
  }
  if (!vmtest::module_loaded("kestrun_hook") || !vmtest::module_loaded("kestrun")) {
    fail("the modules are not both loaded at the end");
    return;
  }
  krtest::write_ctrl("0");
  krtest::write_ctrl("B");
  vmtest::ip({"link", "set", kVethLocal, "up"});
  krtest::ethtool_set("", kVethLocal, ETHTOOL_SGRO, 1);  // the veth pair's packets through the hook
  krtest::write_text("/proc/sys/net/core/netdev_max_backlog", "1000");
  krtest::sleep_ms(300);  // what was still on its way has arrived

  Dev d;
  if (!d.open(KR_REGION_SIZE)) {
    fail("the device does not open and map at the end");
    return;
  }
  d.ioctl(RTP_IOC_SET_POLL, 0);
  // Over loopback (the backlog poll) and over the veth pair (the hook): the flushed slot reaches
  // the remote's socket, the remote's datagram comes back as a receive record.
  struct Trip {
    uint32_t id;
    const char* ns;
    const char* local;
    const char* remote;
    uint16_t port;
  };
  const Trip trips[] = {{1, "", "127.0.0.1", "127.0.0.1", 24900}, {2, kNs, kLocal4, kPeer4, 24910}};
  for (const Trip& t : trips) {
    vmtest::Fd sock(vmtest::udp_bound(t.ns, t.remote, uint16_t(t.port + 1)));
    if (!sock.ok() || d.open_chan(krtest::ccb_v4(t.id, t.local, t.remote, t.port, uint16_t(t.port + 1))) != 0) {
      fail("channel %u does not open at the end", t.id);
      continue;
    }
    const std::string out = krtest::pattern(160, char('a' + t.id)), in = krtest::pattern(120, char('A' + t.id));
    d.put_slot(t.id, out);
    d.flush();
    char buf[512];
    const ssize_t n = vmtest::recv_wait(sock.get(), buf, sizeof buf, 5000);
    if (n != ssize_t(out.size()) || memcmp(buf, out.data(), out.size()) != 0)
      fail("channel %u: the flushed payload did not arrive (%zd bytes)", t.id, n);
    vmtest::SockAddr to;
    vmtest::make_addr(t.local, t.port, &to);
    if (sendto(sock.get(), in.data(), in.size(), 0, to.get(), to.len) != ssize_t(in.size()) ||
        !krtest::wait_qlen(t.id, 1)) {
      fail("channel %u: the remote's datagram was not queued", t.id);
      continue;
    }
    const long got = d.ioctl(RTP_IOC_COLLECT, 0);
    const std::vector<krtest::RecvRecord> recs = krtest::recv_records(d, 0, got > 0 ? uint32_t(got) : 0);
    if (recs.size() != 1 || recs[0].id != t.id || recs[0].payload != in)
      fail("channel %u: collect gave %ld records, not the remote's payload", t.id, got);
  }
  long long open_channels = 0;
  for (uint32_t id = 0; id < KR_NUM_CHAN; id++) {
    ccb b;
    if (!d.get_ccb(id, &b)) fail("the block of channel %u cannot be read", id);
    if (b.flags & KR_CCB_OPEN) open_channels++;
    if (krtest::read_text("/proc/kestrun/" + std::to_string(id)).empty()) fail("/proc/kestrun/%u is empty", id);
  }
  if (open_channels != 2 || krtest::param("rtp_channels") + krtest::param("rtcp_channels") != 2)
    fail("%lld channels open, the counters say %lld", open_channels,
         krtest::param("rtp_channels") + krtest::param("rtcp_channels"));
  const krtest::Totals t = krtest::totals();
  if (t.channels != 2) fail("/proc/kestrun/summary counts %lld channels", t.channels);
  for (const char* f : {"/proc/kestrun/capture", "/proc/kestrun/ipblock"})
    if (krtest::read_text(f).empty()) fail("%s is empty", f);
  d.close();
  if (krtest::param("rtp_channels") != 0 || krtest::param("rtcp_channels") != 0)
    fail("channels still counted after the release");
}

// The network: a veth pair to namespace krhost (its near end eth0, GRO switched by the actions;
// TSO off at the far end so that veth hands its packets to its NAPI instance), and the TAP.
struct Network {
  vmtest::NetNs ns{kNs};
  std::unique_ptr<vmtest::VethPair> veth;
  krtest::Tap tap;
  bool ok = false;

  Network() {
    if (!ns.ok()) return;
    veth = std::make_unique<vmtest::VethPair>(
        vmtest::VethEnd{"", kVethLocal, std::string(kLocal4) + "/24", std::string(kLocal6) + "/64"},
        vmtest::VethEnd{kNs, kVethPeer, std::string(kPeer4) + "/24", std::string(kPeer6) + "/64"});
    if (!veth->ok() || !krtest::ethtool_set(kNs, kVethPeer, ETHTOOL_STSO, 0) || !tap.open(kTap)) return;
    ok = vmtest::ip({"addr", "add", std::string(kTapLocal) + "/24", "dev", kTap}) == 0 &&
         vmtest::ip({"link", "set", kTap, "up"}) == 0 &&
         vmtest::ip({"neigh", "replace", kTapPeer, "lladdr", kTapPeerMac, "dev", kTap, "nud", "permanent"}) == 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: kestrun_hostile SECONDS SEED [ACTION...]  (the actions to leave out)\n");
    return 2;
  }
  const std::vector<std::string> without(argv + 3, argv + argc);
  const int seconds = atoi(argv[1]);
  const uint64_t seed = strtoull(argv[2], nullptr, 0);
  note("seed %llu, %d s", (unsigned long long)seed, seconds);
  const auto start = Clock::now();
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_sigio++; };
  sa.sa_flags = SA_RESTART;
  sigaction(SIGIO, &sa, nullptr);
  // A crash of the program itself says where, and in which action of the main thread.
  struct sigaction crash {};
  crash.sa_sigaction = [](int sig, siginfo_t* info, void*) {
    char buf[200];
    char thread[17] = {};
    prctl(PR_GET_NAME, thread);
    const int n =
        snprintf(buf, sizeof buf, "kestrun_hostile: FAIL: signal %d at address %p in thread %s, main thread in %s\n",
                 sig, info->si_addr, thread, g_action.load());
    if (write(STDOUT_FILENO, buf, size_t(n)) < 0) {
    }
    _exit(3);
  };
  crash.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &crash, nullptr);
  sigaction(SIGBUS, &crash, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Network net;
  if (!net.ok) {
    fail("cannot set up the veth pair and the TAP device");
    return 1;
  }
  krtest::set_param("rtp_selfcheck", "1");  // a broken list invariant is a kernel warning
  {
    Hostile h(seed, &net.tap);
    if (h.open_app(KR_REGION_SIZE)) {
      h.run(seconds, without);
      h.final_checks();
    }
  }
  const long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  note("%s: seed %llu, %lld s elapsed, %d failures", g_failures ? "FAILED" : "PASSED", (unsigned long long)seed,
       elapsed, g_failures.load());
  return g_failures ? 1 : 0;
}
