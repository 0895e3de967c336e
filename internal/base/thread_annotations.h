// Lock rules the compiler checks: Clang's thread-safety attributes behind
// short macros (they expand to nothing on other compilers), and a mutex and
// its guards annotated as capabilities, which libstdc++'s std::mutex is not.
// The check runs in the clang build of scripts/check-threads
// (-Wthread-safety -Werror=thread-safety).
#pragma once

#include <mutex>

#if defined(__clang__)
#define STAVEL_THREAD_ATTR(x) __attribute__((x))
#else
#define STAVEL_THREAD_ATTR(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) STAVEL_THREAD_ATTR(capability(x))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY STAVEL_THREAD_ATTR(scoped_lockable)
// A field read and written only with the lock held.
#define GUARDED_BY(x) STAVEL_THREAD_ATTR(guarded_by(x))
// A pointer whose target is read and written only with the lock held.
#define PT_GUARDED_BY(x) STAVEL_THREAD_ATTR(pt_guarded_by(x))
// A lock taken before (or after) the named ones whenever both are held.
#define ACQUIRED_BEFORE(...) STAVEL_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) STAVEL_THREAD_ATTR(acquired_after(__VA_ARGS__))
// A function called only with the locks held.
#define REQUIRES(...) STAVEL_THREAD_ATTR(requires_capability(__VA_ARGS__))
// A function called only without the locks held (it takes them itself).
#define EXCLUDES(...) STAVEL_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) STAVEL_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) STAVEL_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) STAVEL_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) STAVEL_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS STAVEL_THREAD_ATTR(no_thread_safety_analysis)

namespace stavel::base {

// std::mutex as a capability. It stays BasicLockable, so std::lock_guard
// and std::unique_lock work with it where the analysis does not look.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// Holds m from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Holds m from construction until Unlock or the end of the scope.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~UniqueLock() RELEASE() {
    if (held_) m_.unlock();
  }
  void Unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  Mutex& m_;
  bool held_ = true;
};

}  // namespace stavel::base
