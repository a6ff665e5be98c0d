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
class LockHolds {
 public:
  explicit LockHolds(std::string symbol) : symbol_(std::move(symbol)) {}
  ~LockHolds() { stop(); }
  // False (with the reason in error()) when the kernel cannot trace it.
  bool start();
  struct Result {
    uint64_t holds = 0;
    uint64_t max_us = 0;
    uint64_t p50_us = 0;
    uint64_t p99_us = 0;
  };
  // Ends the tracing; the holds seen since start().
  Result stop();
  const std::string& error() const { return error_; }

 private:
  std::string symbol_, error_;
  std::vector<std::pair<std::string, std::string>> undo_;  // control file, line
};

}  // namespace krbench
