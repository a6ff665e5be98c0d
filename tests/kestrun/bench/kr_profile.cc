// SPDX-License-Identifier: MIT
// A small kernel sampling profiler for the benchmark: cpu-clock samples on every online CPU,
// resolved through /proc/kallsyms, printed as the functions that took most of the samples; and
// the hold times of one spin lock, from the kernel's tracing.
#include "kr_profile.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "kr_support.h"

namespace krbench {

namespace {
constexpr size_t kPages = 256;  // ring of each CPU, a power of two
// KR_PROFILE is the period in µs; 1 (or nothing usable) means 100 µs.
uint64_t period_ns() {
  const char* v = getenv("KR_PROFILE");
  const unsigned long us = v ? strtoul(v, nullptr, 10) : 0;
  return (us > 1 ? us : 100) * 1000;
}
}  // namespace

Profile::~Profile() { close_all(); }

void Profile::close_all() {
  for (Cpu& c : cpus_) {
    // The mapped length must match the one given to mmap in start(): the data pages plus the
    // metadata page before them.
    if (c.ring && c.ring != MAP_FAILED) munmap(c.ring, (kPages + 1) * size_t(sysconf(_SC_PAGESIZE)));
    if (c.fd >= 0) close(c.fd);
  }
  cpus_.clear();
}

// Clears the samples of the previous run, then opens and maps one kernel-wide counter for each
// CPU. On failure the counters already opened stay in cpus_ until close_all() runs again, from a
// later start(), stop() or the destructor.
bool Profile::start() {
  close_all();
  samples_.clear();
  cpu_of_.clear();
  waiters_.clear();
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  for (long cpu = 0; cpu < n; cpu++) {
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_SOFTWARE;
    a.config = PERF_COUNT_SW_CPU_CLOCK;
    a.sample_period = period_ns();
    a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_CALLCHAIN;
    // Created disabled, so that the setup of the later CPUs is not sampled; the loop at the end
    // enables them all together.
    a.disabled = 1;
    Cpu c;
    c.fd = int(syscall(SYS_perf_event_open, &a, -1, int(cpu), -1, 0));
    if (c.fd < 0) {
      perror("perf_event_open");
      return false;
    }
    // The kernel wants one metadata page followed by a power of two of data pages, here 1 + 256.
    c.ring = mmap(nullptr, (kPages + 1) * page, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd, 0);
    cpus_.push_back(c);
    if (c.ring == MAP_FAILED) return false;
  }
  for (Cpu& c : cpus_) ioctl(c.fd, PERF_EVENT_IOC_ENABLE, 0);
  return true;
}

void Profile::stop() {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  for (Cpu& c : cpus_) {
    // Disabled before data_head is read, so the ring no longer grows while it is parsed. The
    // acquire load makes the records written before that head visible here.
    ioctl(c.fd, PERF_EVENT_IOC_DISABLE, 0);
    auto* meta = static_cast<perf_event_mmap_page*>(c.ring);
    const uint64_t head = __atomic_load_n(&meta->data_head, __ATOMIC_ACQUIRE);
    const uint8_t* data = static_cast<const uint8_t*>(c.ring) + page;
    const uint64_t size = kPages * page;
    // data_head counts bytes since the start and is not wrapped; positions are reduced modulo size
    // only on access. Nothing here advances data_tail, and with a writable mapping the kernel then
    // drops new records once the ring is full, so a long run keeps its earliest samples.
    uint64_t tail = head > size ? head - size : 0;
    while (tail + sizeof(perf_event_header) <= head) {
      perf_event_header h;
      // A record may run past the end of the ring and continue at its start, hence the copy byte
      // by byte.
      for (size_t i = 0; i < sizeof h; i++) reinterpret_cast<uint8_t*>(&h)[i] = data[(tail + i) % size];
      if (h.size == 0) break;
      if (h.type == PERF_RECORD_SAMPLE) {
        // The sample: its address, then the kernel call chain that led there.
        auto word = [&](size_t k) {
          // Word k of the sample body. The order follows from sample_type in start(): word 0 is
          // the instruction pointer, word 1 the number of chain entries, and the entries begin at
          // word 2.
          uint64_t v = 0;
          for (size_t i = 0; i < sizeof v; i++)
            reinterpret_cast<uint8_t*>(&v)[i] = data[(tail + sizeof h + 8 * k + i) % size];
          return v;
        };
        samples_.push_back(word(0));
        // start() adds the CPUs in order from 0, so the index in cpus_ is the CPU number.
        cpu_of_.push_back(uint8_t(&c - cpus_.data()));
        // At most 16 entries are looked at, context markers included, so the stored chain can be
        // shorter.
        const uint64_t nr = std::min<uint64_t>(word(1), 16);
        std::vector<uint64_t> chain;
        for (uint64_t k = 0; k < nr; k++) {
          const uint64_t f = word(2 + k);
          if (f < uint64_t(-4096)) chain.push_back(f);  // not a context marker
        }
        // Stored even when empty: samples_, cpu_of_ and waiters_ must stay the same length, as
        // print() uses one index for all three.
        waiters_.push_back(chain);
      }
      tail += h.size;
    }
  }
  close_all();
}

void Profile::print(const char* title, size_t top) const {
  std::vector<std::pair<uint64_t, std::string>> syms;
  std::ifstream in("/proc/kallsyms");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string addr, type, name, mod;
    ls >> addr >> type >> name >> mod;
    if (type != "t" && type != "T") continue;
    syms.emplace_back(std::stoull(addr, nullptr, 16), mod.empty() ? name : name + " " + mod);
  }
  std::sort(syms.begin(), syms.end());
  // Finds the first symbol that starts after the address and takes the one before it. With symbols
  // at offsets 0x1000 and 0x1400, 0x1234 belongs to the first. This needs syms sorted; addresses
  // with the top bit clear are user space.
  auto name_of = [&](uint64_t ip) -> std::string {
    if (ip < 0x8000000000000000ull) return "[user]";
    auto it = std::upper_bound(syms.begin(), syms.end(), std::make_pair(ip, std::string()),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    return it == syms.begin() ? "?" : std::prev(it)->second;
  };
  // CPU 0 (the sender's) apart from the others.
  for (int part = 0; part < 2; part++) {
    std::map<std::string, size_t> count;
    size_t total = 0;
    for (size_t i = 0; i < samples_.size(); i++) {
      if ((cpu_of_[i] == 0) != (part == 0)) continue;
      total++;
      count[name_of(samples_[i])]++;
    }
    std::vector<std::pair<size_t, std::string>> order;
    for (auto& [name, n] : count) order.emplace_back(n, name);
    std::sort(order.rbegin(), order.rend());
    printf("\nprofile %s, %s: %zu samples\n", title, part ? "other CPUs" : "CPU 0", total);
    for (size_t i = 0; i < order.size() && i < top; i++)
      printf("  %5.1f%%  %s\n", 100.0 * double(order[i].first) / double(total), order[i].second.c_str());
    // Where the CPUs wait for spin locks: the first frames outside the lock functions.
    std::map<std::string, size_t> spin;
    for (size_t i = 0; i < samples_.size(); i++) {
      // Only samples taken inside a lock function count here, but the percentages printed below
      // are of all samples in this part, so they compare directly with the function list above.
      if ((cpu_of_[i] == 0) != (part == 0) || name_of(samples_[i]).find("spin_lock") == std::string::npos) continue;
      std::string where;
      int taken = 0;
      // The chain runs from the innermost frame outwards. Lock frames are skipped and three
      // callers kept: _raw_spin_lock_bh, f, g, h gives "f < g < h".
      for (uint64_t f : waiters_[i]) {
        const std::string n = name_of(f);
        if (n.find("spin_lock") != std::string::npos || n.find("spin_unlock") != std::string::npos) continue;
        where += (taken ? " < " : "") + n;
        if (++taken == 3) break;
      }
      spin[where]++;
    }
    std::vector<std::pair<size_t, std::string>> sorder;
    for (auto& [name, n] : spin) sorder.emplace_back(n, name);
    std::sort(sorder.rbegin(), sorder.rend());
    for (size_t i = 0; i < sorder.size() && i < 8; i++)
      printf("    spin %5.1f%%  %s\n", 100.0 * double(sorder[i].first) / double(total), sorder[i].second.c_str());
  }
  fflush(stdout);
}

namespace {
constexpr const char* kTracing = "/sys/kernel/tracing";

// Appends one line to a tracefs control file; false when the kernel refused it.
bool trace_write(const std::string& file, const std::string& line) {
  // Opened without O_TRUNC, since truncating kprobe_events would remove the probes already defined
  // there.
  const int fd = ::open((std::string(kTracing) + "/" + file).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel parses each write as a command, so the line goes out in one call and a short count
  // is a failure.
  const bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
  close(fd);
  return ok;
}

std::string trace_read(const std::string& file) {
  std::ifstream in(std::string(kTracing) + "/" + file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lock and unlock functions of each form, and the name of its synthetic event.
struct HoldForm {
  const char* lock;
  const char* unlock;
  const char* name;
};
// Only the bottom-half forms: the plain ones are what the kernel's own timers and scheduler
// take, and probing them in a TCG guest has crashed it.
constexpr HoldForm kForms[] = {
    {"_raw_spin_lock_bh", "_raw_spin_unlock_bh", "bh"},
};
constexpr const char* kOptimization = "/proc/sys/debug/kprobes-optimization";

// Breakpoint probes only: a jump-optimised probe is patched in and out while other CPUs run
// through the probed code, which has hung TCG guests. True when it was switched off here.
bool breakpoint_probes_only() {
  std::ifstream opt(kOptimization);
  std::string was;
  opt >> was;
  return was == "1" && krtest::write_text(kOptimization, "0");
}

// Builds the trigger for the unlock probe: it subtracts the time t0 that the lock probe saved
// under the same CPU and sends the difference to the synthetic event. Entry at 1000 µs and unlock
// at 1042 µs record 42. The CPU can serve as key because a holder with bottom halves disabled
// stays on its CPU. start() also uses the text, after a "!", to remove the trigger, so both must
// match.
std::string hold_trigger(const HoldForm& f, const std::string& filter) {
  return std::string("hist:keys=common_cpu:us=common_timestamp.usecs-$t0:onmatch(krhold.lock_") + f.name +
         ").trace(krhold_" + f.name + ",$us)" + filter;
}
}  // namespace

// Mounts tracefs unless it is there; false without it.
bool tracefs_ready() {
  struct stat st;
  return stat((std::string(kTracing) + "/kprobe_events").c_str(), &st) == 0 ||
         mount("nodev", kTracing, "tracefs", 0, nullptr) == 0;
}

bool LockHolds::start() {
  stop();
  error_.clear();
  if (!tracefs_ready()) {
    error_ = "no tracefs";
    return false;
  }
  std::string addr;
  std::ifstream in("/proc/kallsyms");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string a, type, name;
    ls >> a >> type >> name;
    if (name == symbol_) addr = a;
  }
  if (addr.empty()) {
    error_ = symbol_ + " is not in /proc/kallsyms";
    return false;
  }
  const std::string filter = " if lock == 0x" + addr;
  if (breakpoint_probes_only()) undo_.emplace_back(kOptimization, "1");
  for (const HoldForm& f : kForms) {
    const std::string n = f.name;
    // The end of what is timed: the unlock of the lock, or the lock function's return (which
    // has no argument to filter on: on each CPU the return after the lock's own call is its).
    const std::string end = waits_ ? std::string("r:krhold/unlock_") + n + " " + f.lock
                                   : std::string("p:krhold/unlock_") + n + " " + f.unlock + " lock=$arg1:u64";
    const std::string end_filter = waits_ ? "" : filter;
    // Each step with what undoes it; stop() undoes them in the reverse order.
    const std::pair<std::string, std::string> steps[][2] = {
        {{"kprobe_events", "p:krhold/lock_" + n + " " + f.lock + " lock=$arg1:u64"},
         {"kprobe_events", "-:krhold/lock_" + n}},
        {{"kprobe_events", end}, {"kprobe_events", "-:krhold/unlock_" + n}},
        {{"synthetic_events", "krhold_" + n + " u64 us"}, {"synthetic_events", "!krhold_" + n}},
        {{"events/synthetic/krhold_" + n + "/trigger", "hist:keys=us:sort=us"},
         {"events/synthetic/krhold_" + n + "/trigger", "!hist:keys=us:sort=us"}},
        {{"events/krhold/lock_" + n + "/trigger", "hist:keys=common_cpu:t0=common_timestamp.usecs" + filter},
         {"events/krhold/lock_" + n + "/trigger", "!hist:keys=common_cpu:t0=common_timestamp.usecs" + filter}},
        {{"events/krhold/unlock_" + n + "/trigger", hold_trigger(f, end_filter)},
         {"events/krhold/unlock_" + n + "/trigger", "!" + hold_trigger(f, end_filter)}},
    };
    for (const auto& step : steps) {
      if (!trace_write(step[0].first, step[0].second + "\n")) {
        error_ = "tracing refused \"" + step[0].second + "\": " + trace_read("error_log");
        std::replace(error_.begin(), error_.end(), '\n', ' ');
        stop();
        return false;
      }
      undo_.push_back(step[1]);
    }
  }
  return true;
}

LockHolds::Result LockHolds::stop() {
  Result r;
  if (undo_.empty()) return r;
  std::vector<std::pair<uint64_t, uint64_t>> hist;  // hold µs, count
  for (const HoldForm& f : kForms) {
    std::istringstream h(trace_read(std::string("events/synthetic/krhold_") + f.name + "/hist"));
    std::string line;
    while (std::getline(h, line)) {
      unsigned long long us, count;
      if (sscanf(line.c_str(), "{ us: %llu } hitcount: %llu", &us, &count) == 2) hist.emplace_back(us, count);
    }
  }
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    if (it->first[0] == '/')
      krtest::write_text(it->first, it->second);
    else
      trace_write(it->first, it->second + "\n");
  }
  undo_.clear();
  std::sort(hist.begin(), hist.end());
  for (const auto& [us, count] : hist) {
    r.holds += count;
    r.total_us += us * count;
  }
  uint64_t seen = 0;
  bool p50 = false, p99 = false;
  for (const auto& [us, count] : hist) {
    seen += count;
    r.max_us = us;
    if (!p50 && seen * 2 >= r.holds) {
      r.p50_us = us;
      p50 = true;
    }
    if (!p99 && seen * 100 >= r.holds * 99) {
      r.p99_us = us;
      p99 = true;
    }
  }
  return r;
}

bool CallTimes::start() {
  stop();
  error_.clear();
  if (!tracefs_ready()) {
    error_ = "no tracefs";
    return false;
  }
  if (breakpoint_probes_only()) undo_.push_back(std::string(kOptimization) + "\t1");
  const std::string& f = function_;
  const std::string in = "krcall/in_" + f, out = "krcall/out_" + f, syn = "krcall_" + f;
  const std::string t0 = "hist:keys=common_cpu:t0=common_timestamp";
  const std::string pair =
      "hist:keys=common_cpu:ns=common_timestamp-$t0:onmatch(krcall.in_" + f + ").trace(" + syn + ",$ns,$ns)";
  // The time twice: as the key (in powers of two) and as the value summed.
  const std::string sum = "hist:keys=ns.log2:vals=hitcount,total";
  // Each step with what undoes it; stop() undoes them in the reverse order.
  const std::pair<std::string, std::string> steps[][2] = {
      {{"kprobe_events", "p:" + in + " " + f}, {"kprobe_events", "-:" + in}},
      {{"kprobe_events", "r:" + out + " " + f}, {"kprobe_events", "-:" + out}},
      {{"synthetic_events", syn + " u64 ns; u64 total"}, {"synthetic_events", "!" + syn}},
      {{"events/synthetic/" + syn + "/trigger", sum}, {"events/synthetic/" + syn + "/trigger", "!" + sum}},
      {{"events/" + in + "/trigger", t0}, {"events/" + in + "/trigger", "!" + t0}},
      {{"events/" + out + "/trigger", pair}, {"events/" + out + "/trigger", "!" + pair}},
  };
  for (const auto& step : steps) {
    if (!trace_write(step[0].first, step[0].second + "\n")) {
      error_ = "tracing refused \"" + step[0].second + "\": " + trace_read("error_log");
      std::replace(error_.begin(), error_.end(), '\n', ' ');
      stop();
      return false;
    }
    undo_.push_back(step[1].first + "\t" + step[1].second);
  }
  return true;
}

CallTimes::Result CallTimes::stop() {
  Result r;
  if (undo_.empty()) return r;
  // Each line: "{ ns: ~ 2^10 } hitcount: N total: NS"; the bucket is not needed.
  std::istringstream h(trace_read("events/synthetic/krcall_" + function_ + "/hist"));
  std::string line;
  while (std::getline(h, line)) {
    const size_t at = line.find("hitcount:");
    unsigned long long count, ns;
    if (at != std::string::npos && sscanf(line.c_str() + at, "hitcount: %llu total: %llu", &count, &ns) == 2) {
      r.calls += count;
      r.total_ns += ns;
    }
  }
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    const size_t tab = it->find('\t');
    if ((*it)[0] == '/')
      krtest::write_text(it->substr(0, tab), it->substr(tab + 1));
    else
      trace_write(it->substr(0, tab), it->substr(tab + 1) + "\n");
  }
  undo_.clear();
  return r;
}

}  // namespace krbench
