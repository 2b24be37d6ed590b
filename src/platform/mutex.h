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
  void lock() GW_ACQUIRE() { mu_.lock(); }
  void unlock() GW_RELEASE() { mu_.unlock(); }
  void lock_shared() GW_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() GW_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class GW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) GW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() GW_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on `cv` until `done()` holds or `limit` passes, the lock held
  // around every test of `done`. Returns what `done()` last said.
  template <typename Predicate>
  bool waitFor(std::condition_variable& cv, std::chrono::milliseconds limit, Predicate done) {
    std::unique_lock<std::mutex> native(mu_.native(), std::adopt_lock);
    const bool result = cv.wait_for(native, limit, done);
    native.release();
    return result;
  }
  template <typename Predicate>
  void wait(std::condition_variable& cv, Predicate done) {
    std::unique_lock<std::mutex> native(mu_.native(), std::adopt_lock);
    cv.wait(native, done);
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
