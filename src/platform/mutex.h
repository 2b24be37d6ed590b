// Mutexes the compiler can reason about: std::mutex and std::shared_mutex
// behind the capability attributes of thread_annotations.h, with scoped
// holders. Use these for every lock that guards shared state, so that a
// field read without its lock fails the thread-safety build.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/thread_annotations.h"

namespace garrowin {

class GW_CAPABILITY("mutex") Mutex {
 public:
  void lock() GW_ACQUIRE() { mu_.lock(); }
  void unlock() GW_RELEASE() { mu_.unlock(); }
  // For condition variables; the caller holds the lock.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class GW_CAPABILITY("shared mutex") SharedMutex {
 public:
#ifdef _WIN32
  // MinGW's shared_mutex is a winpthreads rwlock made on its first use, and
  // two threads that first use it at once can each make one of their own,
  // which then exclude nothing. It is made here, before another thread can
  // see it.
  SharedMutex() {
    mu_.lock();
    mu_.unlock();
  }
#endif
  void lock() GW_ACQUIRE() { mu_.lock(); }
  void unlock() GW_RELEASE() { mu_.unlock(); }
  void lock_shared() GW_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() GW_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// A SharedMutex seen as a plain lockable in shared mode, for
// std::condition_variable_any; the code that uses it is outside the analysis.
struct SharedHold {
  SharedMutex& mu;
  void lock() GW_NO_THREAD_SAFETY_ANALYSIS { mu.lock_shared(); }
  void unlock() GW_NO_THREAD_SAFETY_ANALYSIS { mu.unlock_shared(); }
};

// Holds a Mutex for its scope.
class GW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) GW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() GW_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the lock until `cv` is notified or `deadline` passes, then
  // takes it again; false at the deadline. Callers test their condition in
  // a loop around it, with the lock held, where the analysis sees it.
  template <typename Clock, typename Duration>
  bool waitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> native(mu_.native(), std::adopt_lock);
    const bool notified = cv.wait_until(native, deadline) == std::cv_status::no_timeout;
    native.release();
    return notified;
  }
  void wait(std::condition_variable& cv) {
    std::unique_lock<std::mutex> native(mu_.native(), std::adopt_lock);
    cv.wait(native);
    native.release();
  }

 private:
  Mutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class GW_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) GW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() GW_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class GW_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) GW_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() GW_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace garrowin
