// SPDX-License-Identifier: MIT
// Compiled by clang with -Wthread-safety -Werror, once per case (VT_CASE): the locked forms must
// compile, each unlocked form must be refused with its message (tests/CMakeLists.txt). Shows that
// core/thread_annotations.h and core/mutex.h give clang's analysis what it needs.
#include "vantord/core/mutex.h"

namespace {

Mutex g_mu;
int g_count GUARDED_BY(g_mu) = 0;

void bump_locked() REQUIRES(g_mu) { ++g_count; }

}  // namespace

int check() {
#if VT_CASE == 0  // held: read, write and a call that requires the lock
  MutexLock lock(g_mu);
  bump_locked();
  return g_count;
#elif VT_CASE == 1  // a read without the lock
  return g_count;
#elif VT_CASE == 2  // a call without the lock
  bump_locked();
  return 0;
#elif VT_CASE == 3  // a read after the scope of the MutexLock ended
  {
    MutexLock lock(g_mu);
    ++g_count;
  }
  return g_count;
#endif
}
