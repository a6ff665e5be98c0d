// A small kernel sampling profiler for the benchmark (see kr_profile.cc).
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace krbench
