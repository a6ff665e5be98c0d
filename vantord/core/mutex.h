// SPDX-License-Identifier: MIT
// The daemon's lock and its scope guard, annotated for clang's thread-safety analysis
// (core/thread_annotations.h): std::mutex and std::lock_guard carry no such attributes, so data
// guarded by them cannot be checked.
//   Mutex g_mu;
//   int g_count GUARDED_BY(g_mu);
//   void bump() { MutexLock lock(g_mu); ++g_count; }
// Mutex has lock() and unlock(), so a std::condition_variable_any can wait on it while a
// MutexLock holds it (the wait lets go and takes it back before it returns).
#pragma once
#include <mutex>

#include "vantord/core/thread_annotations.h"

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};
