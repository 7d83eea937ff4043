// What guards what, written where the fields are and checked by clang's -Wthread-safety (the
// "thread-safety" preset): the macros name a field's mutex and what a function expects held, and
// Mutex and MutexLock are std::mutex and its lock with those names on them. Other compilers read
// the macros as nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define MCP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MCP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) MCP_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY MCP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mu) MCP_THREAD_ANNOTATION(guarded_by(mu))
#define REQUIRES(...) MCP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MCP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MCP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MCP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MCP_THREAD_ANNOTATION(assert_capability(x))
#define LOCK_RETURNED(x) MCP_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MCP_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace mcpdemo::http {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }  // for a condition variable

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction until unlock() or its end.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace mcpdemo::http
