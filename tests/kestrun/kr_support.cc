// SPDX-License-Identifier: MIT
#include "kr_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace krtest {

namespace {
std::string param_path(const std::string& name) { return "/sys/module/kestrun/parameters/" + name; }
}  // namespace

// Returns -1 when the parameter cannot be read, so a real -1 looks the same. Base 0 lets the text
// choose its radix: "0x0E" gives 14.
long long param(const std::string& name) {
  std::ifstream in(param_path(name));
  std::string s;
  if (!(in >> s)) return -1;
  if (s == "Y") return 1;
  if (s == "N") return 0;
  return std::stoll(s, nullptr, 0);
}

// Loading alone is not enough: the module counts as ready once its clock is seen to run.
bool reload_kestrun_here(int timeout_ms) {
  if (vmtest::module_loaded("kestrun") && vmtest::unload_module("kestrun") != 0) return false;
  if (vmtest::load_module(vmtest::kKestrunModule) != 0) return false;
  for (int waited = 0; waited < timeout_ms; waited += 200) {
    const long long c0 = param("running_timestamp");
    sleep_ms(200);
    // The timestamp must gain at least 150 across a 200 ms sleep. An unreadable parameter gives -1
    // twice, a gain of 0, and so another round.
    if (param("running_timestamp") - c0 >= 150) return true;
  }
  return false;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The stream buffers, so an error from a /proc or /sys file shows up only once the text is
  // flushed; without this the result would cover little more than the open.
  out.flush();
  return bool(out);
}

bool set_param(const std::string& name, const std::string& value) { return write_text(param_path(name), value); }

Kmsg::Kmsg() : fd_(::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
  // Starting at the end leaves out records logged before this object existed. The non-blocking
  // open makes text() stop when no record is left instead of waiting.
  if (fd_.ok()) lseek(fd_.get(), 0, SEEK_END);
}

// Adds the new records to text_ and returns all of them since construction. The reference is to
// the member, so later calls make the same string grow.
const std::string& Kmsg::text() {
  char buf[8192];
  for (;;) {
    // One read of /dev/kmsg yields one record; the byte held back is for the terminator.
    ssize_t n = read(fd_.get(), buf, sizeof buf - 1);
    if (n < 0) {
      if (errno == EPIPE) continue;  // records were overwritten: go on with the next ones
      break;
    }
    buf[n] = 0;
    // "prio,seq,time,flags;text\n" followed by continuation lines.
    const char* semi = strchr(buf, ';');
    if (!semi) continue;
    const char* end = strchr(semi, '\n');
    // Only the message is kept: "6,10,99,-;hello" followed by continuation lines is stored as
    // "hello" and a newline.
    text_.append(semi + 1, end ? size_t(end - semi - 1) : strlen(semi + 1));
    text_ += '\n';
  }
  return text_;
}

// Matches do not overlap: "aa" is found twice in "aaaa". s must not be empty, or the search would
// not advance.
size_t Kmsg::count(const std::string& s) {
  const std::string& t = text();
  size_t n = 0;
  for (size_t pos = t.find(s); pos != std::string::npos; pos = t.find(s, pos + s.size())) n++;
  return n;
}

bool Kmsg::wait_for(const std::string& s, int timeout_ms) {
  for (int waited = 0;; waited += 20) {
    // Looked up before the time check, so a timeout of 0 still gets one try.
    if (contains(s)) return true;
    if (waited >= timeout_ms) return false;
    sleep_ms(20);
  }
}

// Can be called again on an open object: the old mapping and descriptor go first. If only the
// mapping fails, region_ stays null and the descriptor stays open until close().
bool Dev::open(size_t map_size) {
  close();
  fd_.reset(::open(vmtest::kKestrunDevice, O_RDWR | O_CLOEXEC));
  if (!fd_.ok()) return false;
  void* p = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (p == MAP_FAILED) return false;
  region_ = static_cast<uint8_t*>(p);
  map_size_ = map_size;
  // The queue is switched off before its indexes and records are wiped.
  ioctl(RTP_IOC_SET_QUEUE, 0);
  memset(region_, 0, std::min<size_t>(map_size, KR_DEV_SIZE));
  return true;
}

// Resetting region_ makes a second call harmless. Pointers taken from region() are invalid
// afterwards.
void Dev::close() {
  if (region_) munmap(region_, map_size_);
  region_ = nullptr;
  map_size_ = 0;
  fd_.reset();
}

long Dev::ioctl(unsigned long cmd, unsigned long arg) const {
  long r = ::ioctl(fd_.get(), cmd, arg);
  // Turns the C library's -1 and errno into the kernel's own form, so a refused call compares
  // directly with -EINVAL or -EFAULT.
  return r < 0 ? -errno : r;
}

long Dev::ioctl_ptr(unsigned long cmd, const void* arg) const {
  return ioctl(cmd, reinterpret_cast<unsigned long>(arg));
}

// Copies with memcpy so that off need not be aligned. off is not checked: the caller must have
// mapped enough in open().
uint32_t Dev::rd32(uint32_t off) const {
  uint32_t v;
  memcpy(&v, region_ + off, sizeof v);
  return v;
}

void Dev::wr32(uint32_t off, uint32_t v) const { memcpy(region_ + off, &v, sizeof v); }

bool Dev::get_ccb(uint32_t id, ccb* out) const {
  // The id travels in the block that receives the answer; the rest is cleared so that no old
  // contents mix with it.
  memset(out, 0, sizeof *out);
  out->chan_id = id;
  return ioctl_ptr(RTP_IOC_GET_CCB, out) == 0;
}

long Dev::pair(unsigned long cmd, uint32_t id, uint32_t value, uint32_t* got) const {
  kr_pair p{id, value};
  long r = ioctl_ptr(cmd, &p);
  // Filled in even when the call failed, and then it may just be the value passed in; check the
  // result first.
  if (got) *got = p.value;
  return r;
}

void Dev::put_slot(uint32_t id, const std::string& payload) const {
  memcpy(region_ + KR_SLOT_OFFSET(id) + KR_SLOT_DATA, payload.data(), payload.size());
  // The length is written last, behind a release fence, so that whoever sees the new length also
  // finds the payload in place.
  std::atomic_thread_fence(std::memory_order_release);
  put_slot_len(id, uint32_t(payload.size()));
}

void Dev::put_slot_len(uint32_t id, uint32_t len) const { wr32(KR_SLOT_OFFSET(id) + KR_SLOT_LEN, len); }

// off counts from the start of the send area. The return value is the offset for the following
// record, so feeding it into the next call lays records end to end.
uint32_t Dev::put_record(uint32_t off, uint32_t id, const std::string& payload) const {
  memcpy(region_ + KR_SEND_AREA + off + KR_SEND_REC_HDR, payload.data(), payload.size());
  wr32(KR_SEND_AREA + off + 4, id);
  wr32(KR_SEND_AREA + off, uint32_t(payload.size()));
  return off + KR_SEND_REC_NEXT(payload.size());
}

// The capability goes first because the multi-queue command depends on the method already set.
// Passing false for both sends nothing: it does not restore an earlier layout.
bool Dev::set_layout(bool v6, bool multi) const {
  kr_capability cap{1, 2, {0, 0, 0, 0}};
  if (v6 && ioctl_ptr(RTP_IOC_V6_CAP, &cap) != 0) return false;
  return !multi || ioctl(RTP_IOC_MULTI_QUEUE, 1) == 0;
}

// Bytes step by 7 modulo 256, so 'A' is followed by 'H' and 'O'. As 7 is odd the sequence repeats
// only after 256 bytes, which exposes shifted data.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(seed + i * 7);
  return s;
}

// The result is in network byte order, as the packet builders copy it; an empty string gives 0.
uint32_t ipv4(const std::string& dotted) {
  if (dotted.empty()) return 0;
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;
}

ccb ccb_v4(uint32_t id, const std::string& saddr, const std::string& daddr, uint16_t sport, uint16_t dport,
           uint16_t tos, uint16_t flags) {
  ccb b{};
  b.chan_id = id;
  b.saddr = ipv4(saddr);
  b.daddr = ipv4(daddr);
  b.sport = sport;
  b.dport = dport;
  b.tos = tos;
  b.flags = flags;
  return b;
}

namespace {
void groups(const std::string& text, kr_ip6* out) {
  in6_addr a{};
  inet_pton(AF_INET6, text.c_str(), &a);
  // Joins two network-order bytes into one number per group: the last group of "::1" is 0 << 8 |
  // 1, that is 1.
  for (int i = 0; i < 8; i++) out->group[i] = uint16_t(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]);
}
}  // namespace

ccb ccb_v6(uint32_t id, const std::string& saddr6, const std::string& daddr6, uint16_t sport, uint16_t dport,
           uint16_t tos, uint16_t flags) {
  ccb b = ccb_v4(id, "", "", sport, dport, tos, flags);
  groups(saddr6, &b.saddr6);
  groups(daddr6, &b.daddr6);
  return b;
}

// nodad skips duplicate address detection, so the address can be used at once. If adding fails,
// for instance because it already exists, ok_ is false and the destructor leaves it alone.
LoAddr6::LoAddr6(std::string addr) : addr_(std::move(addr)) {
  ok_ = vmtest::ip({"-6", "addr", "add", addr_ + "/128", "dev", "lo", "nodad"}) == 0;
}

LoAddr6::~LoAddr6() {
  if (ok_) vmtest::ip({"-6", "addr", "del", addr_ + "/128", "dev", "lo"});
}

// The method decides where the indexes and records lie. The IPv6 bit is tested first; a method
// that matches neither test gets the 1024-entry layout, whose indexes are 16 bits wide instead of
// 8.
CmdQueue::CmdQueue(const Dev& dev, uint8_t method, uint32_t set) : dev_(dev) {
  base_ = KR_EVENT_AREA + kr_queue_set_offset(method, set);
  if (method & KR_METHOD_BIT_V6) {
    entries_ = KR_Q256_ENTRIES, rec_size_ = KR_REC_SIZE_V6, wide_ = false;
    cmd_w_ = KR_QV6_CMD_W, cmd_r_ = KR_QV6_CMD_R, cmd_rec_ = KR_QV6_CMD_REC;
  } else if (method == KR_METHOD_256 || method == KR_METHOD_256_MULTI) {
    entries_ = KR_Q256_ENTRIES, rec_size_ = KR_REC_SIZE, wide_ = false;
    cmd_w_ = KR_Q256_CMD_W, cmd_r_ = KR_Q256_CMD_R, cmd_rec_ = KR_Q256_CMD_REC;
  } else {
    entries_ = KR_Q1024_ENTRIES, rec_size_ = KR_REC_SIZE, wide_ = true;
    cmd_w_ = KR_Q1024_CMD_W, cmd_r_ = KR_Q1024_CMD_R, cmd_rec_ = KR_Q1024_CMD_REC;
  }
}

namespace {
// The acquire load pairs with a release store of the index: once the new index is seen, the
// records written before it are visible too.
uint32_t load_index(const uint8_t* p, bool wide) {
  if (wide) return __atomic_load_n(reinterpret_cast<const uint16_t*>(p), __ATOMIC_ACQUIRE);
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
void store_index(uint8_t* p, bool wide, uint32_t v) {
  if (wide)
    __atomic_store_n(reinterpret_cast<uint16_t*>(p), uint16_t(v), __ATOMIC_RELEASE);
  else
    __atomic_store_n(p, uint8_t(v), __ATOMIC_RELEASE);
}
}  // namespace

uint32_t CmdQueue::read_index() const { return load_index(dev_.region() + base_ + cmd_r_, wide_); }
uint32_t CmdQueue::write_index() const { return load_index(dev_.region() + base_ + cmd_w_, wide_); }

uint32_t CmdQueue::stage(uint32_t cmd, const void* payload, size_t len) {
  // The first command after a publish starts at the shared write index. Later ones go on from
  // staged_, since the shared index has not moved yet.
  if (!staging_) staged_ = write_index() % entries_;
  staging_ = true;
  const uint32_t w = staged_;
  uint8_t* rec = dev_.region() + base_ + cmd_rec_ + w * rec_size_;
  memset(rec, 0, rec_size_);
  kr_cmd_rec head{};
  head.len = uint16_t(len);
  head.cmd = cmd;
  // A filler that result() returns until something overwrites it, so a command that was not
  // answered cannot pass for one that returned 0.
  head.result = 0x5a5a5a5a;
  memcpy(rec, &head, offsetof(kr_cmd_rec, payload));
  // The copy is cut to the room in the record while head.len keeps the full len, so a test can
  // announce more than fits.
  memcpy(rec + offsetof(kr_cmd_rec, payload), payload,
         std::min<size_t>(len, rec_size_ - offsetof(kr_cmd_rec, payload)));
  staged_ = (w + 1) % entries_;
  return w;
}

// One store exposes everything staged: three commands staged from index 5 move it straight to 8.
// With nothing staged the index is left alone.
void CmdQueue::publish() {
  if (staging_) store_index(dev_.region() + base_ + cmd_w_, wide_, staged_);
  staging_ = false;
}

uint32_t CmdQueue::post(uint32_t cmd, const void* payload, size_t len) {
  uint32_t w = stage(cmd, payload, len);
  publish();
  return w;
}

// Both values wrap at entries_; equal ones make the queue empty.
void CmdQueue::set_indexes(uint32_t write, uint32_t read) const {
  store_index(dev_.region() + base_ + cmd_w_, wide_, write % entries_);
  store_index(dev_.region() + base_ + cmd_r_, wide_, read % entries_);
}

// Done means the read index has caught up with the write index. Commands staged but not published
// do not count, and an empty queue is done at once.
bool CmdQueue::wait_done(int timeout_ms) const {
  for (int waited = 0;; waited += 5) {
    if (read_index() == write_index()) return true;
    if (waited >= timeout_ms) return false;
    sleep_ms(5);
  }
}

int32_t CmdQueue::result(uint32_t index) const {
  int32_t r;
  memcpy(&r, dev_.region() + base_ + cmd_rec_ + index * rec_size_ + offsetof(kr_cmd_rec, result), sizeof r);
  return r;
}

int32_t queue_flush(CmdQueue& q, uint32_t count, uint32_t offset) {
  uint32_t payload[2] = {count, offset};
  uint32_t idx = q.post(RTP_IOC_FLUSH, payload, sizeof payload);
  // -99 is returned when the queue was not emptied in time, in place of the command's own result.
  if (!q.wait_done()) return -99;
  return q.result(idx);
}

// The mirror of CmdQueue: here the test consumes, so it moves the read index. There is no set
// offset; the queue read is the one at the start of the event area.
EventQueue::EventQueue(const Dev& dev, uint8_t method) : dev_(dev) {
  base_ = KR_EVENT_AREA;
  if (method & KR_METHOD_BIT_V6) {
    entries_ = KR_Q256_ENTRIES, rec_size_ = KR_REC_SIZE_V6, wide_ = false;
    evt_w_ = KR_QV6_EVT_W, evt_r_ = KR_QV6_EVT_R, evt_rec_ = KR_QV6_EVT_REC;
  } else if (method == KR_METHOD_256 || method == KR_METHOD_256_MULTI) {
    entries_ = KR_Q256_ENTRIES, rec_size_ = KR_REC_SIZE, wide_ = false;
    evt_w_ = KR_Q256_EVT_W, evt_r_ = KR_Q256_EVT_R, evt_rec_ = KR_Q256_EVT_REC;
  } else {
    entries_ = KR_Q1024_ENTRIES, rec_size_ = KR_REC_SIZE, wide_ = true;
    evt_w_ = KR_Q1024_EVT_W, evt_r_ = KR_Q1024_EVT_R, evt_rec_ = KR_Q1024_EVT_REC;
  }
}

uint32_t EventQueue::write_index() const { return load_index(dev_.region() + base_ + evt_w_, wide_); }
uint32_t EventQueue::read_index() const { return load_index(dev_.region() + base_ + evt_r_, wide_); }
void EventQueue::set_read_index(uint32_t v) const { store_index(dev_.region() + base_ + evt_r_, wide_, v % entries_); }
void EventQueue::set_indexes(uint32_t write, uint32_t read) const {
  store_index(dev_.region() + base_ + evt_w_, wide_, write % entries_);
  set_read_index(read);
}

// Reads an event without consuming it; index wraps, so counting past the end is fine.
CollectEvent EventQueue::at(uint32_t index) const {
  const uint32_t rec = base_ + evt_rec_ + (index % entries_) * rec_size_;
  return {dev_.rd32(rec + KR_EVT_CODE), dev_.rd32(rec + KR_EVT_COUNT), dev_.rd32(rec + KR_EVT_OFFSET)};
}

bool EventQueue::next(CollectEvent* ev, int timeout_ms) const {
  for (int waited = 0;; waited += 2) {
    uint32_t r = read_index();
    if (r != write_index()) {
      std::atomic_thread_fence(std::memory_order_acquire);
      *ev = at(r);
      // The index moves only after the event is copied out, because moving it gives the slot back.
      set_read_index(r + 1);
      return true;
    }
    if (waited >= timeout_ms) return false;
    sleep_ms(2);
  }
}

std::vector<RecvRecord> recv_records(const Dev& dev, uint32_t offset, uint32_t count) {
  std::vector<RecvRecord> out;
  for (uint32_t i = 0; i < count && offset + KR_RECV_REC_HDR <= KR_AREA_SIZE; i++) {
    const uint32_t at = KR_RECV_AREA + offset;
    RecvRecord r{dev.rd32(at), dev.rd32(at + 4), dev.rd32(at + 8), dev.rd32(at + 12), dev.rd32(at + 16), {}};
    if (r.len > KR_AREA_SIZE || offset + KR_RECV_REC_NEXT(r.len) > KR_AREA_SIZE) break;
    r.payload.assign(reinterpret_cast<const char*>(dev.region() + at + KR_RECV_REC_HDR), r.len);
    out.push_back(std::move(r));
    offset += KR_RECV_REC_NEXT(out.back().len);
  }
  return out;
}

// chunk is the size of each read, so a small one makes a /proc file deliver its text in pieces. A
// file that cannot be opened gives an empty string.
std::string read_text(const std::string& path, size_t chunk) {
  vmtest::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.ok()) return text;
  std::vector<char> buf(chunk);
  for (;;) {
    ssize_t n = read(fd.get(), buf.data(), chunk);
    if (n <= 0) break;
    text.append(buf.data(), size_t(n));
  }
  return text;
}

long write_ctrl(const std::string& text) {
  vmtest::Fd fd(::open("/proc/kestrun/capture", O_WRONLY | O_CLOEXEC));
  if (!fd.ok()) return -errno;
  // The text goes out in a single write. On success the byte count is returned, 2 for "D7".
  ssize_t n = write(fd.get(), text.data(), text.size());
  return n < 0 ? -errno : long(n);
}

Totals totals() {
  const std::string t = read_text("/proc/kestrun/summary");
  Totals out;
  size_t at = t.rfind("\ndrops:");
  if (at != std::string::npos)
    sscanf(t.c_str() + at + 1, "drops:%lld, other:%lld, rtp:%lld, channels:%lld, queue:%lld", &out.drops, &out.other,
           &out.rtp, &out.channels, &out.queue);
  return out;
}

Lateness lateness() {
  const std::string t = read_text("/proc/kestrun/summary");
  Lateness out;
  const size_t at = t.rfind("\npoll late:");
  if (at != std::string::npos)
    sscanf(t.c_str() + at + 1, "poll late:longest %lld ms, since last read %lld ms", &out.longest_ms, &out.recent_ms);
  return out;
}

bool settle_clock(int timeout_ms, long long* last) {
  // The clock sampled every 5 ms: a standstill is the time from one change of its value to the
  // next (any module version, without the lateness lines).
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now(), deadline = start + std::chrono::milliseconds(timeout_ms);
  auto changed = start, clean_since = start;
  long long value = param("running_timestamp"), longest = 0, stall = 0;
  for (;;) {
    sleep_ms(5);
    const auto now = Clock::now();
    const long long v = param("running_timestamp");
    const long long still = std::chrono::duration_cast<std::chrono::milliseconds>(now - changed).count();
    if (still > kStandstillMs) {  // standing still, or just moved again after that
      clean_since = now;
      longest = 0;
      stall = still;
    } else if (v != value) {
      longest = std::max(longest, still);
    }
    if (v != value) {
      value = v;
      changed = now;
    }
    if (now - clean_since >= std::chrono::seconds(1)) {
      if (last) *last = longest;
      return true;
    }
    if (now >= deadline) {
      if (last) *last = stall;
      return false;
    }
  }
}

ChanStat chan_stat(uint32_t id) {
  ChanStat s;
  s.text = read_text("/proc/kestrun/" + std::to_string(id));
  size_t nl = s.text.find('\n');
  if (nl != std::string::npos)
    sscanf(s.text.c_str() + nl + 1, " %u %u %u %u %u %u %u %u", &s.sent, &s.tx_err, &s.oversize, &s.reserved,
           &s.collected, &s.fwd, &s.rx_drop, &s.qlen);
  return s;
}

bool wait_qlen(uint32_t id, uint32_t n, int timeout_ms) {
  for (int waited = 0;; waited += 5) {
    // Tests for equality, so a queue that passes through n between two polls is missed.
    if (chan_stat(id).qlen == n) return true;
    if (waited >= timeout_ms) return false;
    sleep_ms(5);
  }
}

namespace {
void put16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = char(v >> 8);
  (*s)[at + 1] = char(v);
}
}  // namespace

std::string eth_header(const std::string& dst_mac, uint16_t type) {
  std::string h(14, '\0');
  unsigned m[6] = {};
  sscanf(dst_mac.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
  for (int i = 0; i < 6; i++) h[size_t(i)] = char(m[i]);
  // The set 0x02 bit in the first byte marks a locally administered address.
  const char src[6] = {0x02, 0x6b, 0x72, 0x00, 0x00, 0x01};
  memcpy(&h[6], src, 6);
  put16(&h, 12, type);
  return h;
}

std::string ipv4_udp(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, const std::string& payload) {
  std::string p(28, '\0');
  p[0] = 0x45;
  put16(&p, 2, uint16_t(28 + payload.size()));
  p[8] = 64;
  p[9] = 17;
  memcpy(&p[12], &saddr, 4);
  memcpy(&p[16], &daddr, 4);
  put16(&p, 10, uint16_t(~csum_fold_sum(reinterpret_cast<const uint8_t*>(p.data()), 20)));
  put16(&p, 20, sport);
  put16(&p, 22, dport);
  put16(&p, 24, uint16_t(8 + payload.size()));
  p += payload;
  uint32_t sum = csum_fold_sum(reinterpret_cast<const uint8_t*>(p.data()) + 12, 8);
  sum += 17 + uint32_t(8 + payload.size());
  uint16_t c = uint16_t(~csum_fold_sum(reinterpret_cast<const uint8_t*>(p.data()) + 20, p.size() - 20, sum));
  put16(&p, 26, c ? c : 0xFFFF);
  return p;
}

std::string ipv6_udp(const std::string& saddr6, const std::string& daddr6, uint16_t sport, uint16_t dport,
                     const std::string& payload) {
  std::string p(48, '\0');
  p[0] = 0x60;
  put16(&p, 4, uint16_t(8 + payload.size()));
  p[6] = 17;
  p[7] = 64;
  inet_pton(AF_INET6, saddr6.c_str(), &p[8]);
  inet_pton(AF_INET6, daddr6.c_str(), &p[24]);
  put16(&p, 40, sport);
  put16(&p, 42, dport);
  put16(&p, 44, uint16_t(8 + payload.size()));
  p += payload;
  uint32_t sum = csum_fold_sum(reinterpret_cast<const uint8_t*>(p.data()) + 8, 32);
  sum += 17 + uint32_t(8 + payload.size());
  uint16_t c = uint16_t(~csum_fold_sum(reinterpret_cast<const uint8_t*>(p.data()) + 40, p.size() - 40, sum));
  put16(&p, 46, c ? c : 0xFFFF);
  return p;
}

std::string mac_of(const std::string& ifname) {
  std::string t = read_text("/sys/class/net/" + ifname + "/address");
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

bool disable_ipv6(const std::string& ns, const std::string& ifname) {
  // /proc/sys/net shows the namespace of the calling thread, so the scope must last until the
  // write is done.
  vmtest::NetNsScope scope(ns);
  if (!scope.ok()) return false;
  return write_text("/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6", "1");
}

bool ethtool_set(const std::string& ns, const std::string& ifname, uint32_t cmd, uint32_t value) {
  // The request acts in the namespace the socket was made in, so the thread need not switch.
  vmtest::Fd fd(vmtest::socket_in(ns, AF_INET, SOCK_DGRAM));
  if (!fd.ok() || ifname.size() >= IFNAMSIZ) return false;
  ethtool_value ev{cmd, value};
  ifreq ifr{};
  memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
  ifr.ifr_data = reinterpret_cast<char*>(&ev);
  return ::ioctl(fd.get(), SIOCETHTOOL, &ifr) == 0;
}

// Waits for 15 equal readings in a row, about 300 ms without a change in drops or other. It gives
// up silently after 250 readings, about 5 s.
void settle_totals() {
  Totals last = totals();
  for (int stable = 0, i = 0; stable < 15 && i < 250; i++) {
    sleep_ms(20);
    Totals now = totals();
    stable = (now.drops == last.drops && now.other == last.other) ? stable + 1 : 0;
    last = now;
  }
}

UdpSender::UdpSender(const std::string& ns, const std::string& from, uint16_t from_port)
    : fd_(vmtest::udp_bound(ns, from, from_port)) {}

bool UdpSender::send_to(const std::string& to, uint16_t port, const std::string& payload) const {
  vmtest::SockAddr addr;
  if (!vmtest::make_addr(to, port, &addr)) return false;
  return sendto(fd_.get(), payload.data(), payload.size(), 0, addr.get(), addr.len) == ssize_t(payload.size());
}

Injector::Injector(const std::string& ns, const std::string& ifname) {
  ifindex_ = int(vmtest::VethPair::ifindex(vmtest::VethEnd{ns, ifname, "", ""}));
  fd_.reset(vmtest::socket_in(ns, AF_PACKET, SOCK_RAW, 0));
  // A frame the receiving side never takes off its queue keeps its bytes charged to this socket:
  // once they fill the send buffer, a send fails after this long instead of blocking for good.
  const timeval limit{10, 0};
  if (fd_.ok() && setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) fd_.reset();
  if (!fd_.ok() || ifindex_ <= 0) fd_.reset();
}

bool Injector::send(const std::string& frame) const {
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = ifindex_;
  sll.sll_halen = 6;
  memcpy(sll.sll_addr, frame.data(), 6);
  return sendto(fd_.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&sll), sizeof sll) ==
         ssize_t(frame.size());
}

bool Tap::open(const std::string& name) {
  fd_.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd_.ok()) return false;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_NAPI;
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ::ioctl(fd_.get(), TUNSETIFF, &ifr) == 0;
}

bool Tap::send(const std::string& frame) const {
  return ::write(fd_.get(), frame.data(), frame.size()) == ssize_t(frame.size());
}

// Adds big-endian 16-bit words and folds the carries back in: FF FF 00 02 sums to 0x10001 and
// folds to 2. sum carries in an earlier part, such as the pseudo-header.
uint16_t csum_fold_sum(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

bool udp4_checksum_ok(const uint8_t* ip, size_t len) {
  // The low four bits count 32-bit words: 0x45 gives 20 bytes.
  size_t ihl = size_t(ip[0] & 0x0F) * 4;
  if (len < ihl + 8) return false;
  size_t ulen = size_t(ip[ihl + 4] << 8 | ip[ihl + 5]);
  if (ihl + ulen > len) return false;
  uint32_t sum = 0;
  sum += csum_fold_sum(ip + 12, 8);  // source and destination
  sum += 17 + uint32_t(ulen);
  // With the checksum field included, an intact datagram sums to 0xFFFF. Bytes beyond the UDP
  // length, such as padding, are ignored.
  return csum_fold_sum(ip + ihl, ulen, sum) == 0xFFFF;
}

// Expects UDP right after the fixed 40-byte header, with no extension headers between.
bool udp6_checksum_ok(const uint8_t* ip6, size_t len) {
  if (len < 48) return false;
  size_t ulen = size_t(ip6[44] << 8 | ip6[45]);
  if (40 + ulen > len) return false;
  uint32_t sum = csum_fold_sum(ip6 + 8, 32);
  sum += 17 + uint32_t(ulen);
  return csum_fold_sum(ip6 + 40, ulen, sum) == 0xFFFF;
}

// The module must already be loaded. Fixtures that override this call it before opening the
// device.
void KestrunTest::SetUp() {
  ASSERT_TRUE(vmtest::module_loaded("kestrun"));
  ASSERT_TRUE(set_param("rtp_selfcheck", "1"));
  // The per-ioctl trace lines would flood the console of the many-ioctl tests.
  ASSERT_TRUE(set_param("debug_level", "2"));
  ASSERT_TRUE(set_param("rtp_log_level", "3"));
}

void KestrunTest::reload_and_set_up() {
  ASSERT_TRUE(reload_kestrun_here());
  SetUp();
}

// Fails a test that otherwise passed if the kernel warned since log_ was created, and prints the
// log.
void KestrunTest::TearDown() {
  const std::string& t = log_.text();
  EXPECT_EQ(std::string::npos, t.find("WARNING")) << t;
  EXPECT_EQ(std::string::npos, t.find("cut here")) << t;
}

void* bad_ptr() {
  // Address 16 lies in the first page, which is normally left unmapped. volatile keeps the
  // compiler from treating the pointer as a known constant.
  static volatile uintptr_t addr = 16;
  return reinterpret_cast<void*>(addr);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace krtest
