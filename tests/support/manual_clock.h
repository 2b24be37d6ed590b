// A clock a test moves by hand: time stands still until advance(), and every
// wait on it wakes when it moves, so timed code runs without real waiting.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace testing_support {

class ManualClock final : public garrowin::platform::Clock {
 public:
  explicit ManualClock(std::int64_t epochStart = 1'800'000'000) : epoch_(epochStart) {}

  TimePoint now() const override {
    garrowin::MutexLock lock(mu_);
    return now_;
  }
  std::int64_t epochSeconds() const override {
    garrowin::MutexLock lock(mu_);
    return epoch_ + std::chrono::duration_cast<std::chrono::seconds>(now_ - kStart).count();
  }
  void waitUntil(garrowin::MutexLock& lock, garrowin::Mutex& mu, std::condition_variable& cv, TimePoint deadline) override {
    const Waiter self{&mu, &cv};
    {
      garrowin::MutexLock own(mu_);
      // Registered before time is read: an advance() after this read finds
      // the waiter and notifies it under its own mutex, so none is lost.
      if (now_ >= deadline) return;
      waiters_.push_back(self);
    }
    lock.wait(cv);
    // Gone from the list only once no advance() is notifying, which may
    // still hold `self` from before: the waiter's mutex and signal may end
    // as soon as this returns. `mu` is let go meanwhile, as advance() takes it.
    mu.unlock();
    {
      garrowin::MutexLock own(mu_);
      while (notifying_ > 0) own.wait(idle_);
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), self));
    }
    mu.lock();
  }

  // Moves time forward and wakes every wait in progress.
  void advance(std::chrono::steady_clock::duration by) {
    std::vector<Waiter> waiting;
    {
      garrowin::MutexLock own(mu_);
      now_ += by;
      waiting = waiters_;
      ++notifying_;
    }
    for (const Waiter& w : waiting) {
      garrowin::MutexLock held(*w.mu);
      w.cv->notify_all();
    }
    garrowin::MutexLock own(mu_);
    if (--notifying_ == 0) idle_.notify_all();
  }

  // How many waits are in progress: lets a test move time only once the
  // code under test is waiting on it.
  std::size_t waiting() const {
    garrowin::MutexLock own(mu_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    garrowin::Mutex* mu;
    std::condition_variable* cv;
    bool operator==(const Waiter&) const = default;
  };
  mutable garrowin::Mutex mu_;
  static constexpr TimePoint kStart{std::chrono::hours(1)};
  TimePoint now_ GW_GUARDED_BY(mu_){kStart};
  const std::int64_t epoch_;
  std::vector<Waiter> waiters_ GW_GUARDED_BY(mu_);
  int notifying_ GW_GUARDED_BY(mu_) = 0;  // advance() calls between their copy and their last notify
  std::condition_variable idle_;           // with mu_: notifying_ came back to 0
};

}  // namespace testing_support
