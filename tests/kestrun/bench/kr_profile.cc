// A small kernel sampling profiler for the benchmark: cpu-clock samples on every online CPU,
// resolved through /proc/kallsyms, printed as the functions that took most of the samples.
#include "kr_profile.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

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
    if (c.ring && c.ring != MAP_FAILED) munmap(c.ring, (kPages + 1) * size_t(sysconf(_SC_PAGESIZE)));
    if (c.fd >= 0) close(c.fd);
  }
  cpus_.clear();
}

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
    a.disabled = 1;
    Cpu c;
    c.fd = int(syscall(SYS_perf_event_open, &a, -1, int(cpu), -1, 0));
    if (c.fd < 0) {
      perror("perf_event_open");
      return false;
    }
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
    ioctl(c.fd, PERF_EVENT_IOC_DISABLE, 0);
    auto* meta = static_cast<perf_event_mmap_page*>(c.ring);
    const uint64_t head = __atomic_load_n(&meta->data_head, __ATOMIC_ACQUIRE);
    const uint8_t* data = static_cast<const uint8_t*>(c.ring) + page;
    const uint64_t size = kPages * page;
    uint64_t tail = head > size ? head - size : 0;
    while (tail + sizeof(perf_event_header) <= head) {
      perf_event_header h;
      for (size_t i = 0; i < sizeof h; i++) reinterpret_cast<uint8_t*>(&h)[i] = data[(tail + i) % size];
      if (h.size == 0) break;
      if (h.type == PERF_RECORD_SAMPLE) {
        // The sample: its address, then the kernel call chain that led there.
        auto word = [&](size_t k) {
          uint64_t v = 0;
          for (size_t i = 0; i < sizeof v; i++)
            reinterpret_cast<uint8_t*>(&v)[i] = data[(tail + sizeof h + 8 * k + i) % size];
          return v;
        };
        samples_.push_back(word(0));
        cpu_of_.push_back(uint8_t(&c - cpus_.data()));
        const uint64_t nr = std::min<uint64_t>(word(1), 16);
        std::vector<uint64_t> chain;
        for (uint64_t k = 0; k < nr; k++) {
          const uint64_t f = word(2 + k);
          if (f < uint64_t(-4096)) chain.push_back(f);  // not a context marker
        }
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
      if ((cpu_of_[i] == 0) != (part == 0) || name_of(samples_[i]).find("spin_lock") == std::string::npos) continue;
      std::string where;
      int taken = 0;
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

}  // namespace krbench
