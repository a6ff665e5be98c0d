// SPDX-License-Identifier: MIT
// Helpers for the kestrun tests: the device with its mapped region, channel blocks, module
// parameters, the kernel log from a point on, the command queue, and IP/UDP checksums.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uapi/kestrun.h"
#include "vm_support.h"

namespace krtest {

// /sys/module/kestrun/parameters/NAME as a number (-1 when unreadable), and writing it.
long long param(const std::string& name);
bool set_param(const std::string& name, const std::string& value);
// Reloads kestrun from the calling thread's CPU, where its timers then run, and waits (at most
// timeout_ms) until its clock keeps time: after a load the kernel frees the module's init memory
// in a worker on that CPU, and on the emulated ARM that worker's TLB flush holds the CPU, with
// the timer softirq waiting behind it, for seconds.
bool reload_kestrun_here(int timeout_ms = 30000);

// The kernel log from construction on (/dev/kmsg), text of each record only.
class Kmsg {
 public:
  Kmsg();
  // Every new record since construction (accumulated).
  const std::string& text();
  bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
  size_t count(const std::string& s);
  // Waits (bounded) until s appears.
  bool wait_for(const std::string& s, int timeout_ms);

 private:
  vmtest::Fd fd_;
  std::string text_;
};

// The device, opened (which resets the channel table) and mapped.
class Dev {
 public:
  Dev() = default;
  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;
  ~Dev() { close(); }

  // Opens the device and maps size bytes; queue mode is switched off and the first
  // min(size, device size) bytes are zeroed, so each test starts from a clean region.
  bool open(size_t map_size = KR_REGION_SIZE);
  void close();
  int fd() const { return fd_.get(); }
  uint8_t* region() const { return region_; }
  size_t map_size() const { return map_size_; }

  // ioctl: its result, or -errno.
  long ioctl(unsigned long cmd, unsigned long arg) const;
  long ioctl_ptr(unsigned long cmd, const void* arg) const;

  uint32_t rd32(uint32_t off) const;
  void wr32(uint32_t off, uint32_t v) const;

  int open_chan(const ccb& blk) const { return int(ioctl_ptr(RTP_IOC_OPEN_CHAN, &blk)); }
  int close_chan(uint32_t id) const { return int(ioctl(RTP_IOC_CLOSE_CHAN, id)); }
  bool get_ccb(uint32_t id, ccb* out) const;
  // Pair commands: the result, and the value written back for the get commands.
  long pair(unsigned long cmd, uint32_t id, uint32_t value, uint32_t* got = nullptr) const;
  // Slot n: payload and pending length.
  void put_slot(uint32_t id, const std::string& payload) const;
  void put_slot_len(uint32_t id, uint32_t len) const;
  uint32_t slot_len(uint32_t id) const { return rd32(KR_SLOT_OFFSET(id) + KR_SLOT_LEN); }
  // A send record at offset (send area); returns the next record's offset.
  uint32_t put_record(uint32_t off, uint32_t id, const std::string& payload) const;
  long flush() const { return ioctl(RTP_IOC_FLUSH, 0); }
  // The layout ioctls: 92-byte records (v6), then four queue sets of them (multi).
  bool set_layout(bool v6, bool multi) const;

 private:
  vmtest::Fd fd_;
  uint8_t* region_ = nullptr;
  size_t map_size_ = 0;
};

// n bytes of a pattern that starts at seed.
std::string pattern(size_t n, char seed);

// IPv4 channel block; addresses are dotted quads ("" = 0).
ccb ccb_v4(uint32_t id, const std::string& saddr, const std::string& daddr, uint16_t sport, uint16_t dport,
           uint16_t tos = 0, uint16_t flags = 0);
// IPv6 channel block as open takes it: addresses as eight host-order groups.
ccb ccb_v6(uint32_t id, const std::string& saddr6, const std::string& daddr6, uint16_t sport, uint16_t dport,
           uint16_t tos = 0, uint16_t flags = 0);
uint32_t ipv4(const std::string& dotted);  // network order, as the block carries it

// An IPv6 address on lo (without duplicate detection) for the lifetime of the object.
class LoAddr6 {
 public:
  explicit LoAddr6(std::string addr);
  LoAddr6(const LoAddr6&) = delete;
  LoAddr6& operator=(const LoAddr6&) = delete;
  ~LoAddr6();
  bool ok() const { return ok_; }

 private:
  std::string addr_;
  bool ok_ = false;
};

// The command queue of one queue set in the layout in force.
class CmdQueue {
 public:
  // method: the method_type in force; set: 0..3.
  CmdQueue(const Dev& dev, uint8_t method, uint32_t set = 0);
  // Appends a command record; returns its index.
  uint32_t post(uint32_t cmd, const void* payload, size_t len);
  // Writes a record after the ones staged so far without moving the write index; publish()
  // moves it past all of them at once.
  uint32_t stage(uint32_t cmd, const void* payload, size_t len);
  void publish();
  // Sets both indexes, as an application starting with these values would find them.
  void set_indexes(uint32_t write, uint32_t read) const;
  // Waits (bounded) until the module's read index has reached the write index.
  bool wait_done(int timeout_ms = 10000) const;
  int32_t result(uint32_t index) const;
  uint32_t read_index() const;
  uint32_t write_index() const;

 private:
  const Dev& dev_;
  uint32_t base_, entries_, rec_size_, cmd_w_, cmd_r_, cmd_rec_;
  bool wide_;
  uint32_t staged_ = 0;
  bool staging_ = false;
};
// Posts FLUSH {count, offset} and waits for it; returns the command's result (or -99 on timeout).
int32_t queue_flush(CmdQueue& q, uint32_t count, uint32_t offset);

// The first event queue in the layout in force: the module writes events and the write index,
// the test (as the application) reads them and writes the read index.
struct CollectEvent {
  uint32_t code, count, offset;
};
class EventQueue {
 public:
  EventQueue(const Dev& dev, uint8_t method);
  uint32_t write_index() const;
  uint32_t read_index() const;
  void set_read_index(uint32_t v) const;
  // Index values as the application would set them up before switching queue mode on.
  void set_indexes(uint32_t write, uint32_t read) const;
  CollectEvent at(uint32_t index) const;
  // Waits (bounded) for the next event after the read index, takes it and advances the read
  // index; false when none came.
  bool next(CollectEvent* ev, int timeout_ms = 5000) const;
  uint32_t entries() const { return entries_; }

 private:
  const Dev& dev_;
  uint32_t base_, entries_, rec_size_, evt_w_, evt_r_, evt_rec_;
  bool wide_;
};

// A receive record as the module wrote it.
struct RecvRecord {
  uint32_t zero, id, saddr, sport, len;
  std::string payload;
};
// count records from offset in the receive area; stops early at a record that would leave it
// (whatever its length field says: the application may have written over it).
std::vector<RecvRecord> recv_records(const Dev& dev, uint32_t offset, uint32_t count);

// A /proc text read with reads of chunk bytes.
std::string read_text(const std::string& path, size_t chunk = 4096);
// Writes text to a file (a sysctl, a module parameter); true when all of it was taken.
bool write_text(const std::string& path, const std::string& text);
// One write of text to /proc/kestrun/capture; the write's result (or -errno).
long write_ctrl(const std::string& text);

// The totals line of /proc/kestrun/summary.
struct Totals {
  long long drops = -1, other = -1, rtp = -1, channels = -1, queue = -1;
};
Totals totals();
// The polling timer's lateness lines of /proc/kestrun/summary, in ms: how late its runs
// started, the longest since load and since the last read of the summary (a read, this one's
// or totals()', starts that one again). The clock stands still from one run to the next: a run
// late by L ms ends a standstill of about L + 10 ms.
struct Lateness {
  long long longest_ms = -1, recent_ms = -1;
  long long standstill_ms() const { return recent_ms < 0 ? -1 : recent_ms + 10; }
};
Lateness lateness();
// Timing tests and benchmarks measure only while the clock runs: no standstill above this.
constexpr long long kStandstillMs = 50;
// Waits (at most timeout_ms) until the clock has run for a whole second with no standstill above
// kStandstillMs, which is when what a load leaves behind (see reload_kestrun_here) is over; the
// longest standstill of the last second looked at goes to *last when given. It samples the
// clock itself (any module version).
bool settle_clock(int timeout_ms = 30000, long long* last = nullptr);
// The numbers of /proc/kestrun/ID: sent, tx_err, oversize, reserved, collected, forward channel,
// rx_drop, queue length; first the text itself.
struct ChanStat {
  std::string text;
  uint32_t sent = 0, tx_err = 0, oversize = 0, reserved = 0, collected = 0, fwd = 0, rx_drop = 0, qlen = 0;
};
ChanStat chan_stat(uint32_t id);
// Waits (bounded) until channel id has n packets queued.
bool wait_qlen(uint32_t id, uint32_t n, int timeout_ms = 5000);

// Frames for packet-socket injection. Addresses in network order, ports in host order.
std::string eth_header(const std::string& dst_mac, uint16_t type);  // dst "aa:bb:..", src fixed
std::string ipv4_udp(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                     const std::string& payload);  // IPv4 header (IHL 5) + UDP, checksums set
std::string ipv6_udp(const std::string& saddr6, const std::string& daddr6, uint16_t sport, uint16_t dport,
                     const std::string& payload);
// The MAC address of an interface of the initial namespace.
std::string mac_of(const std::string& ifname);

// Switches IPv6 off on an interface (no router or listener messages of its own).
bool disable_ipv6(const std::string& ns, const std::string& ifname);
// Sets one legacy ethtool flag (ETHTOOL_SGRO, ETHTOOL_STSO, ...) of an interface.
bool ethtool_set(const std::string& ns, const std::string& ifname, uint32_t cmd, uint32_t value);
// Waits (bounded) until the summary's totals stop changing.
void settle_totals();

// A UDP socket on 127.0.0.1 (or addr) sending datagrams to one address.
class UdpSender {
 public:
  UdpSender(const std::string& ns, const std::string& from, uint16_t from_port);
  bool ok() const { return fd_.ok(); }
  bool send_to(const std::string& to, uint16_t port, const std::string& payload) const;

 private:
  vmtest::Fd fd_;
};

// Sends raw frames out of one end of a veth pair (they arrive at the other end).
class Injector {
 public:
  Injector(const std::string& ns, const std::string& ifname);
  bool ok() const { return fd_.ok(); }
  bool send(const std::string& frame) const;

 private:
  vmtest::Fd fd_;
  int ifindex_ = 0;
};

// A TAP device with a NAPI instance: frames written to it are received as from a NIC.
class Tap {
 public:
  bool open(const std::string& name);
  bool send(const std::string& frame) const;
  int fd() const { return fd_.get(); }

 private:
  vmtest::Fd fd_;
};

// Internet checksum of a buffer (folded, not complemented).
uint16_t csum_fold_sum(const uint8_t* p, size_t n, uint32_t sum = 0);
// True when the UDP checksum of an IPv4 / IPv6 packet (starting at its IP header) verifies.
bool udp4_checksum_ok(const uint8_t* ip, size_t len);
bool udp6_checksum_ok(const uint8_t* ip6, size_t len);

// An address no process has mapped (the first page), for EFAULT cases.
void* bad_ptr();

// Sleeps ms milliseconds.
void sleep_ms(int ms);

// Base of the kestrun tests: the table's self-check is on (a broken list invariant is a
// kernel warning), and a test fails when the kernel warned while it ran.
class KestrunTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Reloads kestrun (nothing may hold the device) and runs SetUp() again. The module lets a
  // burst of each of its lines through in 5 s, counted at the line's call site: a test that looks
  // for a line which every test causes (open, mmap, the queue switch) starts from a fresh module,
  // so that the tests before it have not used that burst up.
  void reload_and_set_up();
  Kmsg log_;
};

}  // namespace krtest
