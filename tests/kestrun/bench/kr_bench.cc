// SPDX-License-Identifier: MIT
// kestrun against ordinary UDP sockets, inside the test VM: receive and transmit packets per
// second for 1, 100 and 1000 channels of 160-byte payloads (20 ms G.711 frames), with the CPU
// time of the whole VM for each run and, for receive, that of the receiving CPUs alone. The two
// sides run in turn, kRuns times; a Markdown table gives the medians with their spread.
//
// Received traffic runs over a veth pair: krb0 in the initial namespace (10.253.0.1), krb1 in
// namespace krbench (10.253.0.2). Sent traffic goes to a dummy device, krd0 (10.254.0.1), which
// takes each packet and frees it: what is measured is the sender, not a far end whose receive
// work a veth pair would put on the sender's own CPU.
//  - Receive: a generator in krbench sends ready-made frames to the channels' ports through a
//    packet socket as fast as it can, from CPUs of its own (the upper half); krb0 steers what it
//    receives to the lower half (RPS), where the application's thread runs and the module (and
//    so its polling timer) is loaded: those CPUs' busy time is the receiving side's. kestrun: the channels' packets are
//    collected by the polling timer and read from collect events (poll mode wakes the reader every tick). Sockets: one
//    socket per channel, epoll, recvmmsg in batches of 32; kestrun is unloaded meanwhile.
//  - Transmit: towards 10.254.0.3 on krd0, in two ways for kestrun. Command queue: send
//    records filling the send area, one flush command per slice; the application refills each
//    slice as soon as it has been sent. The module's polling timer runs on CPU 0 (the module is
//    loaded from there), the application on the other CPUs. Send slots: the application on
//    CPU 0 sets every channel's slot length and calls the flush ioctl, round after round.
//    Sockets: one connected socket per channel, epoll for writability, sendmmsg in batches of
//    32, on CPU 0; kestrun is unloaded meanwhile. The packets counted are those krd0
//    transmitted.
//  - Transmit floor: beside each transmit run, prebuilt packets of the same size to the same
//    device at kestrun's rate of that round, from the same CPU in the same context, by
//    kr_txfloor.ko (bench/txfloor/): the cost of the kernel's output path alone.
//  - Standstills: a 10 ms timer of kr_txfloor.ko on CPU 0 (loaded for the whole benchmark) and,
//    while kestrun is loaded, its polling timer show how long CPU 0's timers stood still in each
//    run; a run with a standstill above 50 ms is counted and left out of every median. After
//    each load of kestrun the measuring waits until its clock has run for a second without one.
//  - IP rules: kestrun's receive of 1000 channels as above, with 0, 1000 and the most IP rules
//    the module takes, each covering every channel's port, from 1000 sources (each packet
//    counted in its source's rate entry) or 4096 (more than the rate table holds: each packet
//    makes a new entry and pushes the oldest out), the configurations in turn in each round.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../bench/spread.h"
#include "kr_profile.h"
#include "kr_support.h"

namespace {

using krtest::Dev;
using Clock = std::chrono::steady_clock;

constexpr const char* kNs = "krbench";
constexpr const char* kLocal = "10.253.0.1";
constexpr const char* kPeer = "10.253.0.2";
constexpr const char* kTxDev = "krd0";
constexpr const char* kTxLocal = "10.254.0.1";
constexpr const char* kSink = "10.254.0.3";
constexpr uint16_t kPortBase = 32000;
constexpr uint16_t kSinkPortBase = 42000;
constexpr size_t kPayload = 160;
constexpr double kSeconds = 2.0;
constexpr int kBatch = 32;
constexpr size_t kGeneratorThreads = 2;
constexpr int kRuns = 5;

long online_cpus() { return sysconf(_SC_NPROCESSORS_ONLN); }
// The receiving side's CPUs are 0 to rx_cpus()-1, the generator's gen_cpu() to the last; by
// default each has half. The scaling rows (scale_rows()) set both.
int g_rx_cpus = 0, g_gen_cpu = 0;
int rx_cpus() { return g_rx_cpus ? g_rx_cpus : int(std::max(online_cpus() / 2, 1l)); }
int gen_cpu() { return g_gen_cpu ? g_gen_cpu : rx_cpus(); }

// Busy time, in seconds: of all CPUs, and of CPUs 0 to rx_cpus()-1; only differences mean
// anything. A CPU's busy time is the time gone by less its idle time from /proc/stat, which the
// kernel takes from the idle loop's own clock. The busy fields there are sampled at the tick
// (this kernel has no exact interrupt time accounting), so they miss nearly all of the work a
// timer softirq does right after a tick, such as the polling timer's.
struct Busy {
  double all = 0, rx = 0;
  double rx_user = 0;  // user time of the receiving CPUs (tick-sampled): the application's
};
Busy cpu_busy() {
  std::ifstream in("/proc/stat");
  const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  std::string cpu, rest;
  unsigned long long user, nice, sys, idle, iowait;
  Busy b;
  while (in >> cpu >> user >> nice >> sys >> idle >> iowait) {
    std::getline(in, rest);
    if (cpu.compare(0, 3, "cpu") != 0) break;
    if (cpu == "cpu") continue;
    const double busy = now - double(idle + iowait) / double(sysconf(_SC_CLK_TCK));
    b.all += busy;
    if (atoi(cpu.c_str() + 3) < rx_cpus()) {
      b.rx += busy;
      b.rx_user += double(user + nice) / double(sysconf(_SC_CLK_TCK));
    }
  }
  return b;
}

long long tx_packets() { return vmtest::tx_packets(kTxDev); }

// Environment (through vm.sh's KESTRUN_BENCH_ENV, on the kernel command line):
// KR_PROFILE=<µs> samples every CPU at that period during each measured part and prints its
// busiest kernel functions and where it waited for spin locks; KR_ONLY, a comma-separated list
// of rx, tx, scale (the receive across CPUs, scale_rows(); only in a VM of six vCPUs or more),
// where (the time of the receive path's functions beside the floor's, where_rows()),
// iprule (the receive with IP rules, iprule_rows()) and hold (the lock holds of the flushes,
// lock_holds()), runs only those parts.
const bool kProfile = getenv("KR_PROFILE") != nullptr;
std::string g_title;

struct Result {
  double pps = 0;
  double cpu_us = 0;             // CPU time per packet, all CPUs
  double rx_cpu_us = 0;          // the same of the receiving side's CPUs
  double rx_kernel_us = 0;       // the same less their user time (the application's)
  long long standstill_ms = -1;  // CPU 0's timers' longest standstill (-1: not seen)
  bool stalled() const { return standstill_ms > krtest::kStandstillMs; }
};

// The standstill probe of kr_txfloor.ko (bench/txfloor/): a 10 ms timer on CPU 0; reading its
// lateness starts it again. Loaded once, from CPU 0, for the whole benchmark.
constexpr const char* kTxFloorModule = "/modules/kr_txfloor.ko";
const std::string kTxFloorParams = "/sys/module/kr_txfloor/parameters/";
bool txfloor_loaded() { return vmtest::module_loaded("kr_txfloor"); }
bool txfloor_param(const char* name, const std::string& value) {
  return krtest::write_text(kTxFloorParams + name, value);
}
long long txfloor_late_ms() {
  std::ifstream in(kTxFloorParams + "late_ms");
  long long v = -1;
  in >> v;
  return v;
}

// The longest standstill of CPU 0's timers since the last call (the lateness of a run plus the
// tick it waited for): the probe's and, while kestrun is loaded, its polling timer's.
long long standstill_ms() {
  long long s = -1;
  if (txfloor_loaded()) {
    const long long late = txfloor_late_ms();
    if (late >= 0) s = late + 10;
  }
  if (vmtest::module_loaded("kestrun")) s = std::max(s, krtest::lateness().standstill_ms());
  return s;
}

// One measured run: 0.3 s of warm-up, then kSeconds from the first look after it (a slow
// emulator may look late); the count is read at both ends of the measured part.
class Run {
 public:
  explicit Run(std::function<long long()> counted)
      : counted_(std::move(counted)), warm_(Clock::now() + std::chrono::milliseconds(300)) {}
  // False once the run is over.
  bool going() {
    const auto now = Clock::now();
    if (!started_ && now >= warm_) {
      standstill_ms();  // the standstills from here on
      c0_ = counted_();
      busy0_ = cpu_busy();
      t0_ = now;
      end_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeconds));
      started_ = true;
      if (kProfile) prof_.start();
    }
    if (!started_ || now < end_) return true;
    const double secs = std::chrono::duration<double>(now - t0_).count();
    const long long n = counted_() - c0_;
    result_.pps = n / secs;
    const Busy busy = cpu_busy();
    result_.cpu_us = n > 0 ? (busy.all - busy0_.all) * 1e6 / double(n) : 0;
    result_.rx_cpu_us = n > 0 ? (busy.rx - busy0_.rx) * 1e6 / double(n) : 0;
    result_.rx_kernel_us = n > 0 ? (busy.rx - busy0_.rx - (busy.rx_user - busy0_.rx_user)) * 1e6 / double(n) : 0;
    result_.standstill_ms = standstill_ms();
    if (kProfile) {
      prof_.stop();
      prof_.print(g_title.c_str(), 30);
    }
    return false;
  }
  Result result() const { return result_; }

 private:
  std::function<long long()> counted_;
  Clock::time_point warm_, end_, t0_;
  bool started_ = false;
  long long c0_ = 0;
  Busy busy0_;
  krbench::Profile prof_;
  Result result_;
};

// Where each side runs (vmtest::PinCpu): for transmit, the sockets' sending thread and the
// module's polling timer on CPU 0, the kestrun application, a process of its own, on the other
// CPUs; for receive, the application and the module on the receiving side's CPUs.
using vmtest::PinCpu;

// Loads (from the calling thread's CPU; measured once the module's clock runs) or unloads kestrun.
bool kestrun(bool loaded) {
  if (vmtest::module_loaded("kestrun") == loaded) return true;
  if (loaded) {
    if (!krtest::reload_kestrun_here()) {
      fprintf(stderr, "kr_bench: kestrun did not load, or its clock does not run\n");
      return false;
    }
    // What the load leaves behind (the init-memory flush on the loading CPU) is not measured.
    long long still = -1;
    if (!krtest::settle_clock(30000, &still)) {
      fprintf(stderr, "kr_bench: kestrun's clock still stands still for %lld ms 30 s after the load\n", still);
      return false;
    }
    // Without the per-ioctl trace lines.
    return krtest::set_param("debug_level", "2");
  }
  const int rc = vmtest::unload_module("kestrun");
  if (rc != 0) fprintf(stderr, "kr_bench: kestrun unload: %s\n", strerror(-rc));
  return rc == 0;
}

std::string payload() { return std::string(kPayload, 'g'); }

// Opens the device and maps the whole region; says why when it cannot.
bool map_region(Dev& dev) {
  if (dev.open(KR_REGION_SIZE)) return true;
  fprintf(stderr, "kr_bench: cannot open and map %s: %s\n", vmtest::kKestrunDevice, strerror(errno));
  return false;
}

// The receive generator: frames to n ports, round robin, until stopped; from the peer, or with
// sources > 0 from that many addresses in turn (10.200.x.y), frame k from source k % sources.
class Generator {
 public:
  explicit Generator(uint32_t n, uint32_t sources = 0) {
    const std::string mac = krtest::mac_of("krb0");
    for (uint32_t i = 0; i < std::max(n, sources); i++) {
      const uint32_t src = sources ? htonl(0x0AC80000u | (i % sources)) : krtest::ipv4(kPeer);
      frames_.push_back(krtest::eth_header(mac, 0x0800) +
                        krtest::ipv4_udp(src, krtest::ipv4(kLocal), 40000, uint16_t(kPortBase + i % n), payload()));
    }
    for (size_t t = 0; t < kGeneratorThreads; t++) threads_.emplace_back([this, t] { run(t); });
  }
  ~Generator() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  void run(size_t first) {
    // One of the generator's own CPUs (the upper half) each.
    const long cpu = gen_cpu() + long(first) % std::max(online_cpus() - gen_cpu(), 1l);
    PinCpu pin(cpu, cpu + 1);  // for the thread's life
    vmtest::Fd fd(vmtest::socket_in(kNs, AF_PACKET, SOCK_RAW, 0));
    int one = 1;
    setsockopt(fd.get(), SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = int(vmtest::VethPair::ifindex(vmtest::VethEnd{kNs, "krb1", "", ""}));
    sll.sll_halen = 6;
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    size_t next = first * frames_.size() / kGeneratorThreads;
    while (!stop_) {
      for (int i = 0; i < kBatch; i++) {
        std::string& f = frames_[next++ % frames_.size()];
        iov[size_t(i)] = {f.data(), f.size()};
        msgs[size_t(i)].msg_hdr = {};
        msgs[size_t(i)].msg_hdr.msg_name = &sll;
        msgs[size_t(i)].msg_hdr.msg_namelen = sizeof sll;
        msgs[size_t(i)].msg_hdr.msg_iov = &iov[size_t(i)];
        msgs[size_t(i)].msg_hdr.msg_iovlen = 1;
      }
      sendmmsg(fd.get(), msgs.data(), kBatch, 0);
    }
  }
  std::vector<std::string> frames_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// kestrun's receive of n channels; with rules > 0, that many IP rules (as many as the module
// takes, at most), nested ranges that each cover every channel's port, with a limit no source
// reaches, and the traffic from that many sources (0: from the peer).
Result rx_kestrun(uint32_t n, uint32_t rules, uint32_t sources) {
  Dev dev;
  if (!map_region(dev)) return {};
  for (uint32_t i = 0; i < n; i++) dev.open_chan(krtest::ccb_v4(i, kLocal, kPeer, uint16_t(kPortBase + i), 40000));
  if (rules > 0) dev.ioctl(RTP_IOC_IPRULE_MAX, 0xFFFFFFFFu);
  for (uint32_t i = 1; i <= rules; i++) {
    const kr_iprule r{i, kPortBase - i, kPortBase + n - 1 + i, 0, 0xFFFFFFFFu, 0};
    dev.ioctl_ptr(RTP_IOC_IPRULE, &r);
  }
  krtest::EventQueue events(dev, KR_METHOD_1024);
  dev.ioctl(RTP_IOC_SET_POLL, 1);
  dev.ioctl(RTP_IOC_SET_QUEUE, 1);
  long long count = 0;
  uint64_t touch = 0;
  Generator gen(n, sources);
  Run run([&] { return count; });
  while (run.going()) {
    pollfd p{dev.fd(), POLLIN, 0};
    poll(&p, 1, 50);
    uint32_t rd = events.read_index();
    while (rd != events.write_index()) {
      std::atomic_thread_fence(std::memory_order_acquire);
      krtest::CollectEvent ev = events.at(rd);
      uint32_t off = KR_RECV_AREA + ev.offset;
      for (uint32_t i = 0; i < ev.count && off + KR_RECV_REC_HDR <= KR_EVENT_AREA; i++) {
        uint32_t len = dev.rd32(off + 16);
        touch += dev.region()[off + KR_RECV_REC_HDR];
        off += KR_RECV_REC_NEXT(len);
      }
      count += ev.count;
      rd = (rd + 1) % events.entries();
      events.set_read_index(rd);
    }
  }
  dev.ioctl(RTP_IOC_SET_QUEUE, 0);
  dev.ioctl(RTP_IOC_SET_POLL, 0);
  if (touch == 1) fprintf(stderr, " ");  // keeps the payload reads
  return run.result();
}

Result rx_kestrun(uint32_t n) { return rx_kestrun(n, 0, 0); }

Result rx_sockets(uint32_t n) {
  std::vector<vmtest::Fd> socks;
  vmtest::Fd ep(epoll_create1(EPOLL_CLOEXEC));
  for (uint32_t i = 0; i < n; i++) {
    socks.emplace_back(vmtest::udp_bound("", kLocal, uint16_t(kPortBase + i)));
    epoll_event ev{EPOLLIN, {.u32 = i}};
    epoll_ctl(ep.get(), EPOLL_CTL_ADD, socks.back().get(), &ev);
  }
  std::vector<char> bufs(size_t(kBatch) * 2048);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  long long count = 0;
  Generator gen(n);
  std::vector<epoll_event> ready(256);
  Run run([&] { return count; });
  while (run.going()) {
    int k = epoll_wait(ep.get(), ready.data(), int(ready.size()), 50);
    for (int e = 0; e < k; e++) {
      int fd = socks[ready[size_t(e)].data.u32].get();
      for (;;) {
        for (int i = 0; i < kBatch; i++) {
          iov[size_t(i)] = {&bufs[size_t(i) * 2048], 2048};
          msgs[size_t(i)].msg_hdr = {};
          msgs[size_t(i)].msg_hdr.msg_iov = &iov[size_t(i)];
          msgs[size_t(i)].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        count += got;
        if (got < kBatch) break;
      }
    }
  }
  return run.result();
}

// The receive floor: kr_floor.ko (tests/kestrun/bench/floor/) in kestrun's place, with kestrun's
// backlog poll and hook entry, frees every UDP packet the generator sends to the n ports; the
// count is what it freed. The module is loaded from CPU 0 and unloaded at the end.
constexpr const char* kFloorModule = "/modules/kr_floor.ko";
long long floor_taken() {
  std::ifstream in("/sys/module/kr_floor/parameters/taken");
  long long n = -1;
  in >> n;
  return n;
}
// Loads (from CPU 0) or unloads the floor; the last packets of the backlog drain before it goes.
bool floor_module(bool loaded) {
  if (vmtest::module_loaded("kr_floor") == loaded) return true;
  if (loaded) {
    PinCpu pin(0, 1);
    const int rc = vmtest::load_module(kFloorModule);
    if (rc != 0) fprintf(stderr, "kr_bench: %s did not load: %s\n", kFloorModule, strerror(-rc));
    return rc == 0;
  }
  int rc = 0;
  for (int i = 0; i < 100 && (rc = vmtest::unload_module("kr_floor")) != 0; i++) krtest::sleep_ms(50);
  if (rc != 0) fprintf(stderr, "kr_bench: kr_floor unload: %s\n", strerror(-rc));
  return rc == 0;
}
// After a module load the ARM kernel under TCG frees the init memory with one TLB flush that
// keeps a CPU busy for seconds. The floor has no clock to wait for (kestrun's load waits for its
// own): its run starts once the receiving CPUs, without traffic, were less than 10 % busy for
// half a second, within 10 s.
void floor_settle() {
  for (int i = 0; i < 20; i++) {
    const Busy b0 = cpu_busy();
    krtest::sleep_ms(500);
    if (cpu_busy().rx - b0.rx < 0.1 * 0.5 * rx_cpus()) return;
  }
  fprintf(stderr, "kr_bench: the receiving CPUs stayed busy for 10 s after the floor's load\n");
}

// One run of the floor, loaded for it unless it is already.
Result rx_floor(uint32_t n) {
  const bool was = vmtest::module_loaded("kr_floor");
  if (!floor_module(true)) return {};
  if (!was) floor_settle();
  Result r;
  {
    Generator gen(n);
    Run run(floor_taken);
    while (run.going()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = run.result();
  }
  if (!was) floor_module(false);
  return r;
}

// Maps the region and opens channels 0 to n-1 towards the sink.
bool open_tx_channels(Dev& dev, uint32_t n) {
  if (!map_region(dev)) return false;
  for (uint32_t i = 0; i < n; i++)
    dev.open_chan(krtest::ccb_v4(i, kTxLocal, kSink, uint16_t(kPortBase + i), uint16_t(kSinkPortBase + i)));
  return true;
}

// The send area in eight slices of records, channels round robin; each tick the application
// refills the slices the module has sent and posts one flush command per slice.
Result tx_kestrun(uint32_t n) {
  Dev dev;
  if (!open_tx_channels(dev, n)) return {};
  dev.ioctl(RTP_IOC_SET_QUEUE, 1);
  krtest::CmdQueue q(dev, KR_METHOD_1024);
  constexpr uint32_t kSlices = 8, kSlice = KR_AREA_SIZE / kSlices;
  const uint32_t per_slice = kSlice / KR_SEND_REC_NEXT(kPayload);
  const std::string p = payload();
  for (uint32_t s = 0; s < kSlices; s++)
    for (uint32_t j = 0; j < per_slice; j++) dev.put_record(s * kSlice + j * KR_SEND_REC_NEXT(kPayload), 0, p);
  auto sent = [&](uint32_t s) {  // the module zeroes a record's length once it is sent
    return dev.rd32(KR_SEND_AREA + s * kSlice) == 0 &&
           dev.rd32(KR_SEND_AREA + s * kSlice + (per_slice - 1) * KR_SEND_REC_NEXT(kPayload)) == 0;
  };
  for (uint32_t s = 0; s < kSlices; s++)
    for (uint32_t j = 0; j < per_slice; j++) dev.wr32(KR_SEND_AREA + s * kSlice + j * KR_SEND_REC_NEXT(kPayload), 0);
  uint32_t next_chan = 0;
  Run run([] { return tx_packets(); });
  while (run.going()) {
    for (uint32_t s = 0; s < kSlices; s++) {
      if (!sent(s)) continue;
      for (uint32_t j = 0; j < per_slice; j++) {
        const uint32_t off = KR_SEND_AREA + s * kSlice + j * KR_SEND_REC_NEXT(kPayload);
        dev.wr32(off + 4, next_chan);
        dev.wr32(off, uint32_t(kPayload));
        next_chan = (next_chan + 1) % n;
      }
      uint32_t flush[2] = {per_slice, s * kSlice};
      std::atomic_thread_fence(std::memory_order_release);
      q.post(RTP_IOC_FLUSH, flush, sizeof flush);
    }
    // Refilled slices must be posted before the next tick's pass.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  q.wait_done(5000);
  dev.ioctl(RTP_IOC_SET_QUEUE, 0);
  return run.result();
}

// The send slots: each round the application sets every channel's pending length (the payload
// stays in the slot) and sends them all with one flush ioctl.
Result tx_kestrun_slots(uint32_t n) {
  Dev dev;
  if (!open_tx_channels(dev, n)) return {};
  const std::string p = payload();
  for (uint32_t i = 0; i < n; i++) memcpy(dev.region() + KR_SLOT_OFFSET(i) + KR_SLOT_DATA, p.data(), p.size());
  Run run([] { return tx_packets(); });
  while (run.going()) {
    for (uint32_t i = 0; i < n; i++) dev.wr32(KR_SLOT_OFFSET(i) + KR_SLOT_LEN, uint32_t(kPayload));
    dev.flush();
  }
  return run.result();
}

Result tx_sockets(uint32_t n) {
  std::vector<vmtest::Fd> socks;
  vmtest::Fd ep(epoll_create1(EPOLL_CLOEXEC));
  for (uint32_t i = 0; i < n; i++) {
    socks.emplace_back(vmtest::udp_bound("", kTxLocal, uint16_t(kPortBase + i)));
    vmtest::SockAddr to;
    vmtest::make_addr(kSink, uint16_t(kSinkPortBase + i), &to);
    connect(socks.back().get(), to.get(), to.len);
    epoll_event ev{EPOLLOUT, {.u32 = i}};
    epoll_ctl(ep.get(), EPOLL_CTL_ADD, socks.back().get(), &ev);
  }
  std::string p = payload();
  std::vector<mmsghdr> msgs(kBatch);
  iovec iov{p.data(), p.size()};
  for (mmsghdr& m : msgs) {
    m.msg_hdr = {};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  std::vector<epoll_event> ready(1024);
  Run run([] { return tx_packets(); });
  while (run.going()) {
    int k = epoll_wait(ep.get(), ready.data(), int(ready.size()), 50);
    for (int e = 0; e < k; e++) sendmmsg(socks[ready[size_t(e)].data.u32].get(), msgs.data(), kBatch, MSG_DONTWAIT);
  }
  return run.result();
}

// The transmit floor of n channels at `rate` packets per second (kestrun's in the same round),
// from the calling thread's CPU: kr_txfloor.ko's prebuilt packets to krd0, n at a time from
// here as the flush ioctl sends (from_timer false) or from a 10 ms timer on this CPU as the
// command queue is served (true).
Result tx_floor(uint32_t n, double rate, bool from_timer) {
  char setup[128];
  snprintf(setup, sizeof setup, "%s %u %s %s %u %u %zu", kTxDev, n, kTxLocal, kSink, kPortBase, kSinkPortBase,
           kPayload);
  if (rate <= 0 || !txfloor_param("setup", setup)) return {};
  Result r;
  if (from_timer) {
    txfloor_param("rate", std::to_string(std::llround(rate)));
    Run run([] { return tx_packets(); });
    while (run.going()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    txfloor_param("rate", "0");
    r = run.result();
  } else {
    vmtest::Fd send(::open((kTxFloorParams + "send").c_str(), O_WRONLY | O_CLOEXEC));
    const std::string round = std::to_string(n);
    const auto t0 = Clock::now();
    long long rounds = 0;
    Run run([] { return tx_packets(); });
    while (run.going()) {
      // No faster than kestrun's rate: a round once its time has come.
      if (std::chrono::duration<double>(Clock::now() - t0).count() < double(rounds) * n / rate) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (pwrite(send.get(), round.data(), round.size(), 0) < 0) break;
      rounds++;
    }
    r = run.result();
  }
  txfloor_param("setup", "-");
  return r;
}

// The transmit rows beside the floor, and every row's stalled runs, printed after the main table.
std::string g_floor_rows, g_stall_rows;

void floor_row(const char* dir, uint32_t n, const std::vector<Result>& k, const std::vector<Result>& f,
               const std::vector<Result>& s);
void stall_row(const char* dir, uint32_t n, const std::vector<Result>& k, const std::vector<Result>& f,
               const std::vector<Result>& s);

// One field of each run's result; a stalled run's is NaN, which no median counts.
std::vector<double> of(const std::vector<Result>& r, double Result::*field) {
  std::vector<double> v;
  for (const Result& x : r) v.push_back(x.stalled() ? std::nan("") : x.*field);
  return v;
}

// The receive of 1000 channels with IP rules: each configuration of rules and sources in turn
// in every round, the module loaded afresh for each (its rules and rate table start empty).
bool iprule_rows() {
  constexpr uint32_t kChannels = 1000;
  // The most rules the module takes: one more than the highest limit it lets the application set.
  uint32_t most = 0;
  // And what one rule change costs with that many (the port index is rebuilt in the ioctl, with
  // the lock that the receive path takes held): replacing a rule, timed each of 64 times.
  std::vector<double> change_us;
  {
    Dev dev;
    if (!map_region(dev)) return false;
    dev.ioctl(RTP_IOC_IPRULE_MAX, 0xFFFFFFFFu);
    most = uint32_t(krtest::param("rtp_iprule_max")) + 1;
    for (uint32_t i = 1; i <= most; i++) {
      const kr_iprule r{i, kPortBase - i, kPortBase + kChannels - 1 + i, 0, 0xFFFFFFFFu, 0};
      dev.ioctl_ptr(RTP_IOC_IPRULE, &r);
    }
    for (uint32_t i = 1; i <= 64; i++) {
      const kr_iprule r{i, kPortBase - i, kPortBase + kChannels - 1 + i, 1, 0xFFFFFFFFu, 0};
      const auto t0 = Clock::now();
      dev.ioctl_ptr(RTP_IOC_IPRULE, &r);
      change_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    dev.ioctl(RTP_IOC_IPRULE_MAX, 20);
  }
  struct Config {
    uint32_t rules, sources;
    const char* what;
  };
  const Config configs[] = {
      {0, 4096, "no rule: the limiter is not asked"},     {1000, 1000, "counted in the source's entry"},
      {1000, 4096, "a new entry, the oldest pushed out"}, {most, 1000, "counted in the source's entry"},
      {most, 4096, "a new entry, the oldest pushed out"},
  };
  constexpr size_t kConfigs = sizeof configs / sizeof configs[0];
  std::vector<Result> results[kConfigs];
  bool ok = true;
  for (int run = 0; run < kRuns; run++) {
    for (size_t c = 0; c < kConfigs; c++) {
      if (!kestrun(false)) ok = false;
      {
        PinCpu pin(0, 1);
        if (!kestrun(true)) ok = false;
      }
      g_title = "receive, " + std::to_string(configs[c].rules) + " IP rules";
      PinCpu pin(0, rx_cpus());
      results[c].push_back(rx_kestrun(kChannels, configs[c].rules, configs[c].sources));
    }
  }
  printf(
      "\n| IP rules | sources | each packet | kestrun pkt/s | receiving CPU µs/pkt | receiving CPU, over no rule |\n");
  printf("|---|---|---|---|---|---|\n");
  for (size_t c = 0; c < kConfigs; c++)
    printf("| %u | %u | %s | %s | %s | %s |\n", configs[c].rules, configs[c].sources, configs[c].what,
           bench::spread(of(results[c], &Result::pps), 0).c_str(),
           bench::spread(of(results[c], &Result::rx_cpu_us), 1).c_str(),
           bench::spread(bench::ratios(of(results[c], &Result::rx_cpu_us), of(results[0], &Result::rx_cpu_us)), 2)
               .c_str());
  printf(
      "\nkestrun's receive of %u channels as in the receive rows, with IP rules whose nested ranges each "
      "cover every channel's port (a limit no source reaches: nobody is blocked); %u rules are the most "
      "the module takes. The sources take turns frame by frame: 1000 of them keep their rate entries, "
      "4096 are more than the 1000-entry rate table holds, so that every packet is from a source without "
      "an entry. Median (lowest and highest) of %d rounds, the configurations in turn in each; a ratio "
      "is over the no-rule run of the same round. What it cannot see: blocked sources (their packets "
      "are freed before the channel lookup, which makes them cheaper), and what a rule change costs "
      "the receive path (it waits for the lock while the port index is rebuilt: below).\n",
      kChannels, most, kRuns);
  printf("\nOne rule change with %u rules (a rule replaced, the port index rebuilt): %s µs, of 64.\n", most,
         bench::spread(change_us, 0).c_str());
  size_t stalled = 0, runs = 0;
  long long longest = -1;
  for (const std::vector<Result>& r : results)
    for (const Result& x : r) {
      runs++;
      stalled += x.stalled();
      longest = std::max(longest, x.standstill_ms);
    }
  printf(
      "\nRuns stalled (a standstill of CPU 0's timers above %lld ms, left out above): %zu of %zu; the longest "
      "standstill %lld ms.\n",
      krtest::kStandstillMs, stalled, runs, longest);
  fflush(stdout);
  return ok;
}

// How long kestrun holds rtp_kccb_lock (during which every other CPU's receive path waits for
// it) while it flushes the largest window: the send slots of 1000 channels through the flush
// ioctl, and the whole send area in records of 1-byte payloads (6,898 of them, for the 1000
// channels round robin) through the command queue (the slots come first: a channel that has sent
// a record keeps its send pointers there). Every hold taken with spin_lock_bh in that time
// counts, from any context.
bool lock_holds() {
  constexpr uint32_t kChannels = 1000, kRounds = 5;
  Dev dev;
  if (!open_tx_channels(dev, kChannels)) return false;
  dev.ioctl(RTP_IOC_SET_QUEUE, 1);
  krtest::CmdQueue q(dev, KR_METHOD_1024);
  const uint32_t step = KR_SEND_REC_NEXT(1), records = KR_AREA_SIZE / step;
  krbench::LockHolds holds("rtp_kccb_lock");
  struct Part {
    const char* name;
    uint32_t per_flush;
    std::function<void()> flush;
  };
  const Part parts[] = {
      {"send slots, flush ioctl", kChannels,
       [&] {
         for (uint32_t i = 0; i < kChannels; i++) dev.put_slot(i, "g");
         dev.flush();
       }},
      {"command queue, the whole send area", records,
       [&] {
         for (uint32_t j = 0; j < records; j++) dev.put_record(j * step, j % kChannels, "g");
         uint32_t flush[2] = {records, 0};
         std::atomic_thread_fence(std::memory_order_release);
         q.post(RTP_IOC_FLUSH, flush, sizeof flush);
         q.wait_done(20000);
       }},
  };
  printf(
      "\n| flush | packets per flush | flushes | packets sent | holds | median hold µs | 99th percentile µs | longest "
      "hold µs |\n");
  printf("|---|---|---|---|---|---|---|---|\n");
  for (const Part& part : parts) {
    if (!holds.start()) {
      // A kernel without the tracing (or without data symbols in kallsyms) has no figures.
      printf("| %s | %u | (not measured: %s) |\n", part.name, part.per_flush, holds.error().c_str());
      continue;
    }
    const long long sent0 = tx_packets();
    for (uint32_t r = 0; r < kRounds; r++) part.flush();
    const krbench::LockHolds::Result h = holds.stop();
    printf("| %s | %u | %u | %lld | %llu | %llu | %llu | %llu |\n", part.name, part.per_flush, kRounds,
           tx_packets() - sent0, (unsigned long long)h.holds, (unsigned long long)h.p50_us,
           (unsigned long long)h.p99_us, (unsigned long long)h.max_us);
  }
  dev.ioctl(RTP_IOC_SET_QUEUE, 0);
  printf(
      "\nEvery hold of rtp_kccb_lock taken with spin_lock_bh (the flushes, the command queue pass, "
      "ioctl, the receive hook), timed by kprobes and hist triggers from the call of the lock "
      "function (its wait included) to the unlock, on every CPU; %u flushes of each kind, qemu TCG.\n",
      kRounds);
  fflush(stdout);
  return true;
}

// The floor's columns of a receive row: its receiving CPU per packet, kestrun's over it, the
// same without the application's user time (the floor has no application), and the floor's own
// over the sockets' (the least ratio to the sockets a module at the hook could reach).
std::string floor_cells(const std::vector<Result>& k, const std::vector<Result>& s, const std::vector<Result>& f) {
  if (f.empty()) return " | | | |";
  const std::vector<double> fl = of(f, &Result::rx_cpu_us);
  return " " + bench::spread(fl, 1) + " | " + bench::spread(bench::ratios(of(k, &Result::rx_cpu_us), fl), 2) + " | " +
         bench::spread(bench::ratios(of(k, &Result::rx_kernel_us), fl), 2) + " | " +
         bench::spread(bench::ratios(fl, of(s, &Result::rx_cpu_us)), 2) + " |";
}

// Steers what krb0 receives to CPUs 0 to cpus-1.
void steer_rx(int cpus) {
  char mask[16];
  snprintf(mask, sizeof mask, "%x", (1u << cpus) - 1);
  std::ofstream("/sys/class/net/krb0/queues/rx-0/rps_cpus") << mask;
}

// Receive across CPUs: 1000 channels received on 1, 2 and 4 CPUs (as many as leave the
// generator's two threads CPUs of their own), kestrun, sockets and the floor in turn in each
// round, every CPU count in each round; then, per CPU count, one kestrun run with the holds of
// rtp_kccb_lock timed and one with the waits for it (the tracing slows what it times: those
// runs are not in the table above them).
bool scale_rows() {
  constexpr uint32_t kChannels = 1000;
  const long all = online_cpus();
  g_gen_cpu = int(all - long(kGeneratorThreads));
  std::vector<int> counts;
  for (int c : {1, 2, 4})
    if (c <= g_gen_cpu) counts.push_back(c);
  struct Side {
    const char* name;
    Result (*run)(uint32_t);
    bool loaded;  // kestrun loaded for it
  };
  const Side sides[] = {{"kestrun", rx_kestrun, true}, {"sockets", rx_sockets, false}, {"floor", rx_floor, false}};
  constexpr size_t kSides = sizeof sides / sizeof sides[0];
  std::vector<std::vector<Result>> res(counts.size() * kSides);
  bool ok = true;
  auto load = [&](bool loaded) {
    if (!kestrun(false)) ok = false;
    if (!loaded) return;
    PinCpu pin(0, 1);
    if (!kestrun(true)) ok = false;
  };
  for (int run = 0; run < kRuns; run++) {
    for (size_t c = 0; c < counts.size(); c++) {
      g_rx_cpus = counts[c];
      steer_rx(g_rx_cpus);
      for (size_t side = 0; side < kSides; side++) {
        load(sides[side].loaded);
        g_title = std::string("receive on ") + std::to_string(counts[c]) + " CPUs, " + sides[side].name;
        PinCpu pin(0, g_rx_cpus);
        res[c * kSides + side].push_back(sides[side].run(kChannels));
      }
    }
  }
  printf(
      "\n| receiving CPUs | kestrun pkt/s | over 1 CPU | sockets pkt/s | over 1 CPU | floor pkt/s | over 1 CPU "
      "| kestrun receiving CPU µs/pkt | sockets receiving CPU µs/pkt | floor receiving CPU µs/pkt "
      "| kestrun receiving CPU over the floor |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (size_t c = 0; c < counts.size(); c++) {
    printf("| %d |", counts[c]);
    for (size_t side = 0; side < kSides; side++) {
      const std::vector<double> pps = of(res[c * kSides + side], &Result::pps);
      printf(" %s | %s |", bench::spread(pps, 0).c_str(),
             bench::spread(bench::ratios(pps, of(res[side], &Result::pps)), 2).c_str());
    }
    for (size_t side = 0; side < kSides; side++)
      printf(" %s |", bench::spread(of(res[c * kSides + side], &Result::rx_cpu_us), 1).c_str());
    printf(" %s |\n",
           bench::spread(
               bench::ratios(of(res[c * kSides], &Result::rx_cpu_us), of(res[c * kSides + 2], &Result::rx_cpu_us)), 2)
               .c_str());
  }
  printf(
      "\nqemu TCG, %ld vCPUs: %zu generator threads on CPUs %d-%ld send to %u ports as fast as they can; "
      "krb0's traffic is steered (RPS, by flow) to CPUs 0 to N-1, where the side's application runs "
      "(kestrun's polling timer on CPU 0); receiving CPU is the busy time of those N CPUs per packet "
      "(kestrun: read by the application, sockets: received, floor: freed). Median (lowest and highest) "
      "of %d rounds, every side and CPU count in each; a ratio over 1 CPU is over the 1-CPU run of the "
      "same round. kestrun collects at most two packets per channel and 10 ms tick: %u pkt/s for "
      "these channels.\n",
      all, kGeneratorThreads, g_gen_cpu, all - 1, kChannels, kRuns, kChannels * 200);
  printf(
      "\n| receiving CPUs | kestrun pkt/s | holds | hold median µs | 99th percentile | longest | held µs/pkt "
      "| kestrun pkt/s | waits | wait median µs | 99th percentile | longest | waited µs/pkt |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (size_t c = 0; c < counts.size(); c++) {
    g_rx_cpus = counts[c];
    steer_rx(g_rx_cpus);
    printf("| %d |", counts[c]);
    for (bool waits : {false, true}) {
      load(true);
      krbench::LockHolds holds("rtp_kccb_lock", waits);
      PinCpu pin(0, g_rx_cpus);
      if (!holds.start()) {
        printf(" | (not measured: %s) | | | | |", holds.error().c_str());
        continue;
      }
      const Result r = rx_kestrun(kChannels);
      const krbench::LockHolds::Result h = holds.stop();
      printf(" %.0f |", r.pps);
      const double packets = r.pps * kSeconds;
      printf(" %llu | %llu | %llu | %llu | %.2f |", (unsigned long long)h.holds, (unsigned long long)h.p50_us,
             (unsigned long long)h.p99_us, (unsigned long long)h.max_us,
             packets > 0 ? double(h.total_us) / packets : 0.0);
    }
    printf("\n");
  }
  printf(
      "\nOne traced kestrun run per CPU count and kind, as above (the kprobes slow every spin_lock_bh "
      "of the kernel: these runs' rates are lower). A hold runs from the call of spin_lock_bh on "
      "rtp_kccb_lock (its wait included) to the unlock, a wait from that call to the lock's return; the "
      "polling timer's collect pass takes the lock with spin_lock and is seen only in the receivers' "
      "waits. Per packet: the sum of the histogram's (rounded-down) µs over the packets the run read, "
      "the probes' own time and the run's set-up (1000 channel opens, 0.3 s of warm-up) included.\n");
  fflush(stdout);
  g_rx_cpus = g_gen_cpu = 0;
  steer_rx(rx_cpus());
  return ok;
}

// Where the receiving CPU goes, kestrun beside the floor, 1000 channels on the receive rows'
// CPUs: the time of every call of one function (kprobe to return probe), one function per run,
// the runs in turn in each of kRuns rounds, per packet read (kestrun) or freed (floor).
bool where_rows() {
  constexpr uint32_t kChannels = 1000;
  struct Probe {
    const char* side;
    const char* function;
    const char* what;
  };
  const Probe probes[] = {
      {"kestrun", "rtp_process_backlog", "the backlog poll, with all it calls"},
      {"floor", "rtp_process_backlog", "the same backlog poll, with all it calls"},
      {"kestrun", "rtp_receive_skb", "the classifier, with its wait for the lock"},
      {"floor", "rtp_receive_skb", "the floor's classifier"},
      {"kestrun", "event_rtp_collect", "the collector (polling timer): records written, packets freed"},
  };
  constexpr size_t kProbes = sizeof probes / sizeof probes[0];
  std::vector<double> per_call[kProbes], per_pkt[kProbes], calls_per_pkt[kProbes];
  std::string errors;
  bool ok = true;
  for (int run = 0; run < kRuns; run++) {
    for (size_t p = 0; p < kProbes; p++) {
      const bool k = strcmp(probes[p].side, "kestrun") == 0;
      if (!kestrun(false) || !floor_module(false)) ok = false;
      if (k) {
        PinCpu pin(0, 1);
        if (!kestrun(true)) ok = false;
      } else if (floor_module(true)) {
        floor_settle();
      } else {
        ok = false;
      }
      krbench::CallTimes times(probes[p].function);
      if (!times.start()) {
        errors = times.error();
        continue;
      }
      Result r;
      {
        PinCpu pin(0, rx_cpus());
        r = k ? rx_kestrun(kChannels) : rx_floor(kChannels);
      }
      const krbench::CallTimes::Result t = times.stop();
      const double packets = r.pps * kSeconds;
      if (t.calls == 0 || packets <= 0) continue;
      per_call[p].push_back(double(t.total_ns) / double(t.calls));
      per_pkt[p].push_back(double(t.total_ns) / packets);
      calls_per_pkt[p].push_back(double(t.calls) / packets);
    }
  }
  if (!floor_module(false)) ok = false;
  printf("\n| side | function | what | calls per packet | ns per call | ns per packet |\n");
  printf("|---|---|---|---|---|---|\n");
  for (size_t p = 0; p < kProbes; p++)
    printf("| %s | %s | %s | %s | %s | %s |\n", probes[p].side, probes[p].function, probes[p].what,
           bench::spread(calls_per_pkt[p], 3).c_str(), bench::spread(per_call[p], 0).c_str(),
           bench::spread(per_pkt[p], 0).c_str());
  if (!errors.empty()) printf("\n(some not measured: %s)\n", errors.c_str());
  printf(
      "\n%u channels received on CPUs 0-%d as in the receive rows; in each run one function timed on "
      "every CPU from its kprobe to its return probe, over the run's set-up, warm-up and measured "
      "part, per packet of the measured part (hence more than one classifier call per packet). "
      "Median (lowest and highest) of %d rounds. The times are the guest's clock, the probes' own "
      "cost included: under TCG a probe pair costs about as much as the floor's whole classifier, so "
      "compare a row with the other side's, and prefer the functions called once for many packets "
      "(the backlog poll, the collector). What it cannot see: the application's own reading, the "
      "polling timer's work outside the collector, and how the time spreads over the CPUs.\n",
      kChannels, rx_cpus() - 1, kRuns);
  fflush(stdout);
  return ok;
}

// One table row from the runs of the sides (run i of each ran one after the other); f, the
// floor's runs, may be empty.
void row(const char* dir, bool rx, uint32_t n, const std::vector<Result>& k, const std::vector<Result>& s,
         const std::vector<Result>& f) {
  using bench::ratios;
  using bench::spread;
  printf("| %s | %u | %s | %s | %s | %s | %s |", dir, n, spread(of(k, &Result::pps), 0).c_str(),
         spread(of(s, &Result::pps), 0).c_str(), spread(ratios(of(k, &Result::pps), of(s, &Result::pps)), 2).c_str(),
         spread(of(k, &Result::cpu_us), 1).c_str(), spread(of(s, &Result::cpu_us), 1).c_str());
  if (rx) {
    printf(" %s | %s | %s |%s\n", spread(of(k, &Result::rx_cpu_us), 1).c_str(),
           spread(of(s, &Result::rx_cpu_us), 1).c_str(),
           spread(ratios(of(k, &Result::rx_cpu_us), of(s, &Result::rx_cpu_us)), 2).c_str(),
           floor_cells(k, s, f).c_str());
  } else {
    printf(" | | |%s\n", floor_cells(k, s, f).c_str());
  }
  fflush(stdout);
}

// kestrun's transmit beside the floor of the same rounds: CPU per packet over the floor's, and
// packets per second over the sockets'.
void floor_row(const char* dir, uint32_t n, const std::vector<Result>& k, const std::vector<Result>& f,
               const std::vector<Result>& s) {
  using bench::ratios;
  using bench::spread;
  char line[512];
  snprintf(line, sizeof line, "| %s | %u | %s | %s | %s | %s | %s | %s |\n", dir, n,
           spread(of(k, &Result::pps), 0).c_str(), spread(of(f, &Result::pps), 0).c_str(),
           spread(of(k, &Result::cpu_us), 2).c_str(), spread(of(f, &Result::cpu_us), 2).c_str(),
           spread(ratios(of(k, &Result::cpu_us), of(f, &Result::cpu_us)), 2).c_str(),
           spread(ratios(of(k, &Result::pps), of(s, &Result::pps)), 2).c_str());
  g_floor_rows += line;
}

// How many runs of each side had a standstill above 50 ms (left out of the medians), and the
// longest standstill of each side's runs.
void stall_row(const char* dir, uint32_t n, const std::vector<Result>& k, const std::vector<Result>& f,
               const std::vector<Result>& s) {
  auto side = [](const std::vector<Result>& r) -> std::string {
    if (r.empty()) return "| | |";
    long long longest = -1;
    size_t stalled = 0;
    for (const Result& x : r) {
      longest = std::max(longest, x.standstill_ms);
      stalled += x.stalled();
    }
    return "| " + std::to_string(stalled) + " of " + std::to_string(r.size()) + " | " +
           (longest < 0 ? std::string("?") : std::to_string(longest)) + " |";
  };
  g_stall_rows += "| " + std::string(dir) + " | " + std::to_string(n) + " " + side(k) + side(f).substr(1) +
                  side(s).substr(1) + "\n";
}

// Whether KR_ONLY (a comma-separated list of rx, tx, scale, where, iprule and hold) is unset or names what.
bool wanted(const char* what) {
  const char* only = getenv("KR_ONLY");
  if (!only) return true;
  const std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + what + ",") != std::string::npos;
}

}  // namespace

int main() {
  vmtest::NetNs ns(kNs);
  vmtest::VethPair pair({"", "krb0", std::string(kLocal) + "/24", ""}, {kNs, "krb1", std::string(kPeer) + "/24", ""});
  vmtest::DummyDev sink(kTxDev, std::string(kTxLocal) + "/24");  // the transmit sink
  if (!ns.ok() || !pair.ok() || !sink.ok()) {
    fprintf(stderr, "kr_bench: cannot set up the veth pair and the dummy device\n");
    return 1;
  }
  // The generator's frames need no address resolution; the peer answers nothing.
  vmtest::ip(
      {"-n", kNs, "neigh", "replace", kLocal, "lladdr", krtest::mac_of("krb0"), "dev", "krb1", "nud", "permanent"});
  // The receive backlog holds the generators' bursts.
  std::ofstream("/proc/sys/net/core/netdev_max_backlog") << "4096";
  // What krb0 receives is processed on the receiving side's CPUs, not on the generator's.
  steer_rx(rx_cpus());
  const bool rows = wanted("rx") || wanted("tx");
  if (rows) {
    printf(
        "| direction | channels | kestrun pkt/s | sockets pkt/s | ratio | kestrun CPU µs/pkt | sockets CPU µs/pkt "
        "| kestrun receiving CPU µs/pkt | sockets receiving CPU µs/pkt | receiving CPU ratio "
        "| floor receiving CPU µs/pkt | kestrun receiving CPU over the floor | kestrun's kernel part over the floor "
        "| floor over the sockets |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  }
  int status = 0;
  // The ways each side is driven. For transmit the sender's thread is on CPU 0, and so is the
  // module's polling timer (the module is loaded from there); the command-queue application
  // only fills the send area and runs on the other CPUs.
  struct Mode {
    const char* name;
    bool rx;
    Result (*kestrun)(uint32_t);
    Result (*sockets)(uint32_t);
    bool app_off_cpu0;
    Result (*floor)(uint32_t);  // the least the kernel costs, or nullptr
    int tx_floor;               // 0: none; 1: the transmit floor in the flush ioctl's way; 2: from its timer
  };
  const Mode modes[] = {
      {"receive", true, rx_kestrun, rx_sockets, false, rx_floor, 0},
      {"transmit, command queue", false, tx_kestrun, tx_sockets, true, nullptr, 2},
      {"transmit, send slots and flush ioctl", false, tx_kestrun_slots, tx_sockets, false, nullptr, 1},
  };
  // The transmit floor and the standstill probe, on CPU 0 for the whole benchmark.
  if (access(kTxFloorModule, R_OK) == 0) {
    PinCpu pin(0, 1);
    if (vmtest::load_module(kTxFloorModule) != 0) {
      fprintf(stderr, "kr_bench: cannot load %s\n", kTxFloorModule);
      status = 1;
    }
  }
  // Where each side runs: receive on the receiving side's CPUs (the generator has the others);
  // transmit from CPU 0, the command-queue application on the other CPUs.
  const long all = online_cpus();
  for (const Mode& m : modes) {
    if (!wanted(m.rx ? "rx" : "tx")) continue;
    const long side = m.rx ? rx_cpus() : 1;  // the side measured runs on CPUs 0 to side-1
    for (uint32_t n : {1u, 100u, 1000u}) {
      std::vector<Result> k, s, f, tf;  // tf: the transmit floor
      for (int run = 0; run < kRuns; run++) {
        if (!kestrun(false)) status = 1;
        {
          PinCpu pin(0, 1);
          if (!kestrun(true)) status = 1;
        }
        g_title = std::string(m.name) + ", kestrun " + std::to_string(n);
        {
          PinCpu pin(m.app_off_cpu0 ? 1 : 0, m.app_off_cpu0 ? all : side);
          k.push_back(m.kestrun(n));
        }
        if (!kestrun(false)) status = 1;
        if (m.tx_floor && txfloor_loaded()) {
          g_title = std::string(m.name) + ", floor " + std::to_string(n);
          PinCpu pin(0, 1);  // where kestrun's sends ran: the flush ioctl's caller, the polling timer
          tf.push_back(tx_floor(n, k.back().pps, m.tx_floor == 2));
        }
        g_title = std::string(m.name) + ", sockets " + std::to_string(n);
        {
          PinCpu pin(0, side);
          s.push_back(m.sockets(n));
        }
        if (m.floor) {
          g_title = std::string(m.name) + ", floor " + std::to_string(n);
          PinCpu pin(0, side);
          f.push_back(m.floor(n));
        }
      }
      row(m.name, m.rx, n, k, s, f);
      if (!tf.empty()) floor_row(m.name, n, k, tf, s);
      stall_row(m.name, n, k, m.rx ? f : tf, s);
    }
  }
  if (!kestrun(true)) status = 1;
  if (rows)
    printf(
        "\nqemu TCG, %ld vCPUs; each figure is the median (with the lowest and highest) of %d runs of %.0f s after "
        "0.3 s of warm-up, kestrun's and the sockets' in turn; a ratio is kestrun's over the sockets' of "
        "the same round. Receive traffic from %zu generator threads on CPUs %d-%ld; what krb0 receives is "
        "steered (RPS) to CPUs 0-%d, where the application's thread and kestrun's polling timer run: their "
        "busy time (softirq, timers, the application) per packet is the receiving CPU. The floor, third in "
        "each receive round: kr_floor.ko in kestrun's place, kestrun's own backlog poll and hook entry in "
        "front of a classifier that frees every UDP packet (what the kernel costs to bring a packet to the "
        "module), its packets those it freed, kestrun's those the application read; kestrun's kernel part "
        "is its receiving CPU less those CPUs' user time (tick-sampled), the application's, which the floor "
        "has none of. Sent traffic goes "
        "to a dummy device, from CPU 0 (the sockets' thread, the flush ioctl's caller, kestrun's polling "
        "timer). CPU is the busy time (time less idle time) of all CPUs (generator included) per packet counted. "
        "kestrun collects "
        "at most two packets per channel and 10 ms tick (200 pkt/s per channel, four times the G.711 "
        "rate), which bounds its receive rate for few channels. Through the command queue one tick sends "
        "at most what the 512 KiB send area holds (%u records of %zu-byte payloads, %u pkt/s).\n",
        all, kRuns, kSeconds, kGeneratorThreads, rx_cpus(), all - 1, rx_cpus() - 1,
        unsigned(KR_AREA_SIZE / KR_SEND_REC_NEXT(kPayload)), kPayload,
        unsigned(KR_AREA_SIZE / KR_SEND_REC_NEXT(kPayload)) * 100);
  if (!g_floor_rows.empty()) {
    printf(
        "\n| transmit | channels | kestrun pkt/s | floor pkt/s | kestrun CPU µs/pkt | floor CPU µs/pkt | kestrun CPU "
        "over the floor | kestrun pkt/s over the sockets' |\n|---|---|---|---|---|---|---|---|\n%s",
        g_floor_rows.c_str());
    printf(
        "\nThe floor: kr_txfloor.ko sends prebuilt packets of the same size (headers and checksums made once, "
        "each send a clone of the channel's packet: no payload copy) through the device layer to krd0, at "
        "kestrun's rate of the same round (slower where it cannot keep up), from CPU 0: n at a time from "
        "a process (as the flush ioctl) for the send slots, from a 10 ms timer (as the polling timer serves "
        "the command queue) for the command queue; kestrun is unloaded meanwhile. CPU is the busy time of "
        "all CPUs per packet, as above; a ratio is over the same round's floor or sockets. What it cannot "
        "see: which part of kestrun's excess is its own packet building (allocation, copy, headers, "
        "checksums) and which the neighbour output it goes through.\n");
  }
  if (!g_stall_rows.empty()) {
    printf(
        "\n| direction | channels | kestrun runs stalled | longest ms | floor runs stalled | longest ms | sockets runs "
        "stalled | longest ms |\n|---|---|---|---|---|---|---|---|\n%s",
        g_stall_rows.c_str());
    printf(
        "\nA run is stalled when CPU 0's timers stood still for more than %lld ms in it (a 10 ms probe timer "
        "on CPU 0 and kestrun's polling timer; a standstill is a run's lateness plus the tick it waited "
        "for, in jiffies); stalled runs are left out of every median and ratio above. Each load of kestrun "
        "is followed by a wait until its clock has run for a second without such a standstill.\n",
        krtest::kStandstillMs);
  }
  fflush(stdout);
  // Its 4-CPU row needs six vCPUs (bench.sh boots a VM of its own for it).
  if (wanted("scale") && online_cpus() >= 6 && !scale_rows()) status = 1;
  if (wanted("where") && !where_rows()) status = 1;
  if (wanted("iprule") && !iprule_rows()) status = 1;
  if (wanted("hold")) {
    PinCpu pin(0, 1);  // the flush ioctl's caller beside the polling timer, as for transmit
    if (!lock_holds()) status = 1;
  }
  if (txfloor_loaded() && vmtest::unload_module("kr_txfloor") != 0) status = 1;
  return status;
}
