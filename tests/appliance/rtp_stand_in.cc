// SPDX-License-Identifier: MIT
// RTP across the emulated appliance's virtio NIC, both ways, for CHANNELS channels at RATE packets
// per second each (20 ms G.711 frames: 12-byte RTP header and 148 bytes of payload) for SECONDS.
//
//   rtp_stand_in voice CHANNELS RATE SECONDS   on the appliance: the voice application. Opens the
//       kestrun device, maps its region and opens the channels (10.0.2.15:20000+2n to
//       10.0.2.1:30000+2n, n = 1..CHANNELS); waits for the first packet from the host, then each
//       tick puts one frame in every channel's send slot and flushes them with one ioctl, and
//       collects the received records (RTP_IOC_COLLECT).
//   rtp_stand_in peer CHANNELS RATE SECONDS    on the host: one UDP socket per channel on
//       10.0.2.1:30000+2n, sending to 10.0.2.15:20000+2n at the same rate (epoll, recvmmsg).
//   rtp_stand_in sockets CHANNELS RATE SECONDS on the appliance: the voice application's work
//       done with ordinary UDP sockets instead (the same code as the peer), for comparison; like
//       voice it waits for the host's first frame.
//
// Both send exactly RATE * SECONDS frames per channel and receive until they have as many, or
// until 3 s pass without a packet after their own sending ended. Each prints one line:
//   "rtp ROLE: channels C rate R seconds S sent N received M bad B late L"
// (bad: frames of a wrong size or channel; late: ticks that started more than a tick late).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "uapi/kestrun.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDevice = "/dev/kestrun";
constexpr const char* kApplianceIp = "10.0.2.15";
constexpr const char* kHostIp = "10.0.2.1";
constexpr uint16_t kVoicePort = 20000;
constexpr uint16_t kPeerPort = 30000;
constexpr size_t kFrame = 160;
constexpr double kQuietSeconds = 3.0;

struct Load {
  uint32_t channels, rate, seconds;
  uint64_t per_channel() const { return uint64_t(rate) * seconds; }
};

// The frame of channel n with sequence number seq: an RTP header (PT 0, SSRC = n), then bytes
// that depend on both.
void make_frame(uint8_t* f, uint32_t n, uint32_t seq) {
  f[0] = 0x80;
  f[1] = 0;
  f[2] = uint8_t(seq >> 8);
  f[3] = uint8_t(seq);
  const uint32_t ts = htonl(seq * 160), ssrc = htonl(n);
  memcpy(f + 4, &ts, 4);
  memcpy(f + 8, &ssrc, 4);
  for (size_t i = 12; i < kFrame; i++) f[i] = uint8_t(n * 31 + seq + i);
}

// The channel a received frame names, or 0 when it is not one of ours.
uint32_t frame_channel(const uint8_t* f, size_t len, const Load& load) {
  if (len != kFrame || f[0] != 0x80) return 0;
  uint32_t ssrc;
  memcpy(&ssrc, f + 8, 4);
  const uint32_t n = ntohl(ssrc);
  return n >= 1 && n <= load.channels ? n : 0;
}

struct Counts {
  uint64_t sent = 0, received = 0, bad = 0, late = 0;
};

void report(const char* role, const Load& load, const Counts& c) {
  printf("rtp %s: channels %u rate %u seconds %u sent %llu received %llu bad %llu late %llu\n", role, load.channels,
         load.rate, load.seconds, (unsigned long long)c.sent, (unsigned long long)c.received, (unsigned long long)c.bad,
         (unsigned long long)c.late);
  fflush(stdout);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The common frame of both roles: `receive(wait_ms)` takes what has arrived (waiting at most
// wait_ms for it) and returns how many frames it counted; `send_tick(seq)` sends one frame on
// every channel. Sending starts at once, or with wait_first after the first frame came in.
template <typename Receive, typename Send>
Counts run(const Load& load, Receive receive, Send send_tick, bool wait_first) {
  Counts c;
  const uint64_t expect = load.per_channel() * load.channels;
  if (wait_first) {
    const auto t = Clock::now();
    while (c.received == 0 && since(t) < 120) c.received += receive(100);
  }
  const auto tick = std::chrono::nanoseconds(1000000000ull / load.rate);
  const auto start = Clock::now();
  for (uint32_t seq = 0; seq < load.per_channel(); seq++) {
    const auto due = start + tick * seq;
    for (;;) {
      const auto now = Clock::now();
      if (now >= due) break;
      c.received += receive(int(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
    }
    if (Clock::now() - due > tick) c.late++;
    c.sent += send_tick(seq);
  }
  auto last = Clock::now();
  while (c.received < expect && since(last) < kQuietSeconds) {
    const uint64_t got = receive(100);
    if (got > 0) last = Clock::now();
    c.received += got;
  }
  return c;
}

int voice(const Load& load) {
  const int fd = open(kDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) return perror(kDevice), 1;
  auto* region = static_cast<uint8_t*>(mmap(nullptr, KR_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (region == MAP_FAILED) return perror("mmap"), 1;
  ioctl(fd, RTP_IOC_SET_QUEUE, 0);
  for (uint32_t n = 1; n <= load.channels; n++) {
    ccb b{};
    b.chan_id = n;
    b.saddr = inet_addr(kApplianceIp);
    b.daddr = inet_addr(kHostIp);
    b.sport = uint16_t(kVoicePort + 2 * n);
    b.dport = uint16_t(kPeerPort + 2 * n);
    if (ioctl(fd, RTP_IOC_OPEN_CHAN, &b) != 0) return fprintf(stderr, "open channel %u: %s\n", n, strerror(errno)), 1;
    // A second of frames may wait for the collector: the emulated CPUs are sometimes late.
    kr_pair limit{n, load.rate};
    ioctl(fd, RTP_IOC_SET_QLIMIT, &limit);
  }
  printf("rtp voice: %u channels open\n", load.channels);
  fflush(stdout);
  Counts bad;
  auto receive = [&](int wait_ms) -> uint64_t {
    uint64_t got = 0;
    for (;;) {
      const long recs = ioctl(fd, RTP_IOC_COLLECT, 0);
      if (recs <= 0) break;
      uint32_t off = 0;
      for (long i = 0; i < recs && off + KR_RECV_REC_HDR <= KR_AREA_SIZE; i++) {
        const uint8_t* r = region + KR_RECV_AREA + off;
        uint32_t id, len;
        memcpy(&id, r + 4, 4);
        memcpy(&len, r + 16, 4);
        if (len > KR_RECV_MAX_PAYLOAD) break;
        if (frame_channel(r + KR_RECV_REC_HDR, len, load) == id)
          got++;
        else
          bad.bad++;
        off += KR_RECV_REC_NEXT(len);
      }
    }
    if (got == 0 && wait_ms > 0) usleep(unsigned(std::min(wait_ms, 5)) * 1000);
    return got;
  };
  auto send_tick = [&](uint32_t seq) -> uint64_t {
    for (uint32_t n = 1; n <= load.channels; n++) {
      make_frame(region + KR_SLOT_OFFSET(n) + KR_SLOT_DATA, n, seq);
      __atomic_store_n(reinterpret_cast<uint32_t*>(region + KR_SLOT_OFFSET(n) + KR_SLOT_LEN), uint32_t(kFrame),
                       __ATOMIC_RELEASE);
    }
    ioctl(fd, RTP_IOC_FLUSH, 0);
    return load.channels;
  };
  Counts c = run(load, receive, send_tick, true);
  c.bad = bad.bad;
  // What the module sent and dropped at a full queue: the first and seventh number of each
  // channel's /proc/kestrun/N (after its header line).
  c.sent = 0;
  unsigned long long drops = 0;
  for (uint32_t n = 1; n <= load.channels; n++) {
    FILE* f = fopen(("/proc/kestrun/" + std::to_string(n)).c_str(), "r");
    char line[256];
    unsigned long long v[7] = {};
    if (f && fgets(line, sizeof line, f) &&
        fscanf(f, " %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) == 7) {
      c.sent += v[0];
      drops += v[6];
    }
    if (f) fclose(f);
  }
  printf("rtp voice: the module dropped %llu frames at full channel queues\n", drops);
  report("voice", load, c);
  return 0;
}

// The socket side: one UDP socket per channel on LOCAL:local_base+2n, connected to
// REMOTE:remote_base+2n.
int sockets(const char* role, const Load& load, const char* local, uint16_t local_base, const char* remote,
            uint16_t remote_base) {
  rlimit lim{load.channels + 64, load.channels + 64};
  setrlimit(RLIMIT_NOFILE, &lim);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> socks(load.channels + 1, -1);
  for (uint32_t n = 1; n <= load.channels; n++) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(local);
    a.sin_port = htons(uint16_t(local_base + 2 * n));
    const int buf = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return perror("bind"), 1;
    a.sin_addr.s_addr = inet_addr(remote);
    a.sin_port = htons(uint16_t(remote_base + 2 * n));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return perror("connect"), 1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = n;
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    socks[n] = s;
  }
  const bool waits = std::string(role) != "peer";
  if (waits) {
    printf("rtp %s: %u channels open\n", role, load.channels);
    fflush(stdout);
  }
  Counts bad;
  auto receive = [&](int wait_ms) -> uint64_t {
    epoll_event evs[256];
    const int k = epoll_wait(ep, evs, 256, wait_ms);
    uint64_t got = 0;
    for (int e = 0; e < k; e++) {
      const uint32_t n = evs[e].data.u32;
      uint8_t bufs[32][kFrame + 1];
      iovec iov[32];
      mmsghdr msgs[32]{};
      for (int i = 0; i < 32; i++) {
        iov[i] = {bufs[i], sizeof bufs[i]};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int r;
      while ((r = recvmmsg(socks[n], msgs, 32, MSG_DONTWAIT, nullptr)) > 0)
        for (int i = 0; i < r; i++) {
          if (frame_channel(bufs[i], msgs[i].msg_len, load) == n)
            got++;
          else
            bad.bad++;
        }
    }
    return got;
  };
  auto send_tick = [&](uint32_t seq) -> uint64_t {
    uint64_t sent = 0;
    uint8_t f[kFrame];
    for (uint32_t n = 1; n <= load.channels; n++) {
      make_frame(f, n, seq);
      if (send(socks[n], f, sizeof f, 0) == ssize_t(sizeof f)) sent++;
    }
    return sent;
  };
  Counts c = run(load, receive, send_tick, waits);
  c.bad = bad.bad;
  report(role, load, c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: rtp_stand_in voice|sockets|peer CHANNELS RATE SECONDS\n");
    return 2;
  }
  const Load load{uint32_t(atoi(argv[2])), uint32_t(atoi(argv[3])), uint32_t(atoi(argv[4]))};
  if (load.channels < 1 || load.channels > KR_MAX_CHAN || load.rate < 1 || load.rate > 1000 || load.seconds < 1) {
    fprintf(stderr, "rtp_stand_in: channels 1..%u, rate 1..1000, seconds 1 or more\n", KR_MAX_CHAN);
    return 2;
  }
  const std::string role = argv[1];
  if (role == "voice") return voice(load);
  if (role == "peer") return sockets("peer", load, kHostIp, kPeerPort, kApplianceIp, kVoicePort);
  if (role == "sockets") return sockets("sockets", load, kApplianceIp, kVoicePort, kHostIp, kPeerPort);
  fprintf(stderr, "rtp_stand_in: voice, sockets or peer\n");
  return 2;
}
