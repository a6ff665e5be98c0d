// SPDX-License-Identifier: MIT
// Which lock guards what, in a form clang's thread-safety analysis checks (-Wthread-safety): a
// read or write of a GUARDED_BY field, or a call of a REQUIRES function, without the lock held is
// a compile error in the clang build. Other compilers see nothing.
//   GUARDED_BY(mu)        data read and written only with `mu` held
//   PT_GUARDED_BY(mu)     the data a pointer points to (the pointer itself is free)
//   REQUIRES(mu...)       a function that expects `mu` held by its caller
//   EXCLUDES(mu...)       a function that takes `mu` itself, so its caller must not hold it
//   ACQUIRE / RELEASE     a function that takes or lets go of a lock (no argument: the object
//                         itself, or for a scoped lock whatever it took)
//   RETURN_CAPABILITY(mu) a function that returns a reference to `mu`
//   CAPABILITY, SCOPED_CAPABILITY   a lock type, and a type that holds a lock for its scope
//   NO_THREAD_SAFETY_ANALYSIS       a function the analysis cannot follow (say why beside it)
#pragma once

#if defined(__clang__)
#define VT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) VT_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY VT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VT_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VT_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VT_THREAD_ANNOTATION(no_thread_safety_analysis)
