// Clang's -Wthread-safety annotations, and a mutex that carries them. Under
// g++ the macros expand to nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
// Under clang each macro becomes an attribute that -Wthread-safety checks. Otherwise the argument
// is dropped, so annotated code compiles unchanged.
#define TILLNEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TILLNEX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TILLNEX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TILLNEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TILLNEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TILLNEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TILLNEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TILLNEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TILLNEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TILLNEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TILLNEX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace common {

// Wraps std::mutex so the analysis tracks it as a capability; ACQUIRE() and RELEASE() without
// arguments refer to the Mutex object itself.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Exposes the inner std::mutex, for example for a condition variable; locking through it is
  // invisible to the analysis.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Locks in its constructor, unlocks in its destructor.
class SCOPED_CAPABILITY MutexLock {
 public:
  // ACQUIRE(mu) tells the analysis that mu is held from construction until the destructor releases
  // it.
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace common
