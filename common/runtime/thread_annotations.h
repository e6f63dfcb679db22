// Lock annotations checked by clang's -Wthread-safety, and the mutex and
// scoped lock they can see. On other compilers the macros expand to nothing
// and Mutex is a plain std::mutex underneath.
//
// A field read or written under a lock is declared GUARDED_BY(mu_); a
// function that expects the lock held is REQUIRES(mu_), one that takes it
// EXCLUDES(mu_). Lock with MutexLock; wait on a std::condition_variable
// through MutexLock::Native() with an explicit loop, since the analysis does
// not follow predicates passed as lambdas.
#pragma once

#include <mutex>

#if defined(__clang__)
#define GW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) GW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY GW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) GW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) GW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) GW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRE(...) GW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) GW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) GW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) GW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) GW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) GW_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) GW_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS GW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace fenwary {

// std::mutex as a capability the analysis tracks. Also BasicLockable, so
// std::scoped_lock and std::condition_variable_any take it.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it (a callback
  // run under the lock).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// std::recursive_mutex as a capability. The analysis does not count
// re-entry: take it once in each public entry point and mark the helpers
// that run under it REQUIRES.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::recursive_mutex mu_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~RecursiveMutexLock() RELEASE() { mu_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mu_;
};

// Holds `mu` for its scope. Native() is the std::unique_lock for waiting on
// a std::condition_variable; a wait gives the lock back before it returns.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go for a stretch of the scope, and takes the lock again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace fenwary
