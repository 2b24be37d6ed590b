#include "platform/thread_start.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/signals.h"

namespace garrowin::platform {

ThreadCache::ThreadCache(std::size_t maxParked, std::chrono::milliseconds idleLife)
    : maxParked_(maxParked), idleLife_(idleLife) {}

ThreadCache::~ThreadCache() {
  MutexLock lock(mu_);
  closing_ = true;
  for (Parked* parked : parked_) parked->handed.notify_one();
  while (threads_ != 0) lock.wait(gone_);
}

Status ThreadCache::start(std::function<void()> work) {
  {
    MutexLock lock(mu_);
    if (!parked_.empty()) {
      Parked* parked = parked_.back();
      parked_.pop_back();
      parked->work = std::move(work);
      parked->handed.notify_one();
      return {};
    }
    ++threads_;
  }
  Status failed;
  try {
    std::thread([this, first = std::move(work)]() mutable { serve(std::move(first)); }).detach();
    return {};
  } catch (const std::system_error& e) {
    failed = Status::error(Status::Code::Unavailable, e.what(), e.code().value());
  } catch (const std::exception& e) {
    failed = Status::error(Status::Code::Unavailable, e.what());
  }
  MutexLock lock(mu_);
  --threads_;
  gone_.notify_all();
  return failed;
}

// The thread's life: each work, then a park until the next is handed over,
// the idle life passes or the cache closes. Taken off the parked list by
// whoever ends the park: start() when it hands a work, this thread otherwise.
void ThreadCache::serve(std::function<void()> work) {
  Parked self;
  const ThreadSignalMask mask;
  for (;;) {
    work();
    work = nullptr;
    mask.restore();
    MutexLock lock(mu_);
    if (!closing_ && parked_.size() < maxParked_) {
      parked_.push_back(&self);
      const auto deadline = std::chrono::steady_clock::now() + idleLife_;
      while (!self.work && !closing_ && lock.waitUntil(self.handed, deadline)) {
      }
      if (self.work) {
        work = std::move(self.work);
        self.work = nullptr;
        continue;
      }
      parked_.erase(std::find(parked_.begin(), parked_.end(), &self));
    }
    // The last touch of the cache, under its lock: once that is let go the
    // destructor may end the cache.
    --threads_;
    gone_.notify_all();
    return;
  }
}

std::size_t ThreadCache::parked() const {
  MutexLock lock(mu_);
  return parked_.size();
}

std::size_t ThreadCache::threads() const {
  MutexLock lock(mu_);
  return threads_;
}

Status startThread(std::function<void()> work) {
  // Never destroyed: parked threads may still wait in it as the process ends.
  static ThreadCache* const cache = new ThreadCache(16, std::chrono::seconds(60));
  return cache->start(std::move(work));
}

}  // namespace garrowin::platform
