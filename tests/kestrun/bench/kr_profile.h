// SPDX-License-Identifier: MIT
// A small kernel sampling profiler for the benchmark (see kr_profile.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace krbench {

class Profile {
 public:
  ~Profile();
  bool start();
  void stop();
  // The functions with most samples, idle included, as shares of all samples.
  void print(const char* title, size_t top) const;

 private:
  struct Cpu {
    int fd = -1;
    void* ring = nullptr;
  };
  void close_all();
  std::vector<Cpu> cpus_;
  std::vector<uint64_t> samples_;
  std::vector<uint8_t> cpu_of_;
  std::vector<std::vector<uint64_t>> waiters_;  // each sample's kernel call chain
};

// The holds of one kernel spin lock, timed by the kernel's own tracing: kprobes on the spin lock
// and unlock functions, filtered to the lock's address (from /proc/kallsyms), paired on each CPU
// by hist triggers into a synthetic event whose histogram gives every hold in µs. Only the
// bottom-half forms (spin_lock_bh) are watched. A hold counts from the call of the lock
// function, so it includes the holder's own wait for the lock.
// With waits set, what is timed is each wait instead: from the call of the lock function to its
// return (a return probe, paired with the call on the same CPU).
class LockHolds {
 public:
  explicit LockHolds(std::string symbol, bool waits = false) : symbol_(std::move(symbol)), waits_(waits) {}
  ~LockHolds() { stop(); }
  // False (with the reason in error()) when the kernel cannot trace it.
  bool start();
  struct Result {
    uint64_t holds = 0;
    uint64_t max_us = 0;
    uint64_t p50_us = 0;
    uint64_t p99_us = 0;
    uint64_t total_us = 0;  // of all holds (the histogram's µs, each rounded down)
  };
  // Ends the tracing; the holds seen since start().
  Result stop();
  const std::string& error() const { return error_; }

 private:
  std::string symbol_, error_;
  bool waits_;
  std::vector<std::pair<std::string, std::string>> undo_;  // control file, line
};

// The time of each call of one kernel function, from its entry to its return (a kprobe and a
// return probe paired on each CPU by hist triggers), in ns, the probes' own cost included.
// Not for a function that sleeps or calls itself.
class CallTimes {
 public:
  explicit CallTimes(std::string function) : function_(std::move(function)) {}
  ~CallTimes() { stop(); }
  bool start();  // false with the reason in error()
  struct Result {
    uint64_t calls = 0;
    uint64_t total_ns = 0;
  };
  Result stop();
  const std::string& error() const { return error_; }

 private:
  std::string function_, error_;
  std::vector<std::string> undo_;  // lines for the control files, "file\tline"
};

}  // namespace krbench
