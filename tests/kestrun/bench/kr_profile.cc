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
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  for (long cpu = 0; cpu < n; cpu++) {
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_SOFTWARE;
    a.config = PERF_COUNT_SW_CPU_CLOCK;
    a.sample_period = period_ns();
    a.sample_type = PERF_SAMPLE_IP;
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
        uint64_t ip = 0;
        for (size_t i = 0; i < sizeof ip; i++) reinterpret_cast<uint8_t*>(&ip)[i] = data[(tail + sizeof h + i) % size];
        samples_.push_back(ip);
        cpu_of_.push_back(uint8_t(&c - cpus_.data()));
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
  // CPU 0 (the sender's) apart from the others.
  for (int part = 0; part < 2; part++) {
    std::map<std::string, size_t> count;
    size_t total = 0;
    for (size_t i = 0; i < samples_.size(); i++) {
      if ((cpu_of_[i] == 0) != (part == 0)) continue;
      total++;
      const uint64_t ip = samples_[i];
      if (ip < 0x8000000000000000ull) {
        count["[user]"]++;
        continue;
      }
      auto it = std::upper_bound(syms.begin(), syms.end(), std::make_pair(ip, std::string()),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
      count[it == syms.begin() ? "?" : std::prev(it)->second]++;
    }
    std::vector<std::pair<size_t, std::string>> order;
    for (auto& [name, n] : count) order.emplace_back(n, name);
    std::sort(order.rbegin(), order.rend());
    printf("\nprofile %s, %s: %zu samples\n", title, part ? "other CPUs" : "CPU 0", total);
    for (size_t i = 0; i < order.size() && i < top; i++)
      printf("  %5.1f%%  %s\n", 100.0 * double(order[i].first) / double(total), order[i].second.c_str());
  }
  fflush(stdout);
}

}  // namespace krbench
