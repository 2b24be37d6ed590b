/*
 * A counter and an end flag share one mutex and condition variable: notify() and end() change them
 * under the lock and wake waiters after releasing it.
 */
#include "manager/change_notice.h"

namespace garrowin {

void ChangeNotice::notify() {
  {
    MutexLock lock(mu_);
    ++version_;
  }
  changed_.notify_all();
}

std::uint64_t ChangeNotice::version() const {
  MutexLock lock(mu_);
  return version_;
}

// With `seen` taken before the caller looks at the state, a poke in between makes this return at
// once.
std::uint64_t ChangeNotice::waitChanged(std::uint64_t seen, std::chrono::milliseconds limit) {
  const platform::Clock::TimePoint deadline = clock_.now() + limit;
  MutexLock lock(mu_);
  while (version_ == seen && !ended_ && clock_.now() < deadline) clock_.waitUntil(lock, mu_, changed_, deadline);
  return version_;
}

void ChangeNotice::end() {
  {
    MutexLock lock(mu_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool ChangeNotice::ended() const {
  MutexLock lock(mu_);
  return ended_;
}

}  // namespace garrowin
