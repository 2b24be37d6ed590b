/*
 * Lets the monitor's exit notice, a stop and a cut meet on one record. The flags change under mu_
 * and the waiters are then woken through changed_, while calls on the process are made without the
 * lock.
 */
#include "supervisor/child_record.h"

#include <algorithm>

namespace garrowin {

bool ChildRecord::live() const {
  if (!process) return false;
  MutexLock lock(mu_);
  return !exited_;
}

void ChildRecord::noteExited() {
  {
    MutexLock lock(mu_);
    exited_ = true;
  }
  changed_.notify_all();
}

ChildRecord::Clock::time_point ChildRecord::interrupt() {
  Clock::time_point at;
  {
    MutexLock lock(mu_);
    if (interrupted_) return interruptedAt_;
    interrupted_ = true;
    at = interruptedAt_ = Clock::now();
  }
  // Whoever comes second only needs the time; the signal itself goes out
  // without the record's lock.
  if (process) process->interruptGroup();
  return at;
}

ChildRecord::GraceOutcome ChildRecord::waitGracePeriod(Clock::time_point deadline) {
  MutexLock lock(mu_);
  // Rechecks both flags after each wake-up, since a wake-up alone proves nothing.
  while (!exited_ && !cut_ && lock.waitUntil(changed_, deadline)) {
  }
  // The exit is tested first, so it wins when a cut was made too.
  if (exited_) return GraceOutcome::Exited;
  return cut_ ? GraceOutcome::Cut : GraceOutcome::TimedOut;
}

bool ChildRecord::waitExited(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  MutexLock lock(mu_);
  while (!exited_ && lock.waitUntil(changed_, deadline)) {
  }
  return exited_;
}

void ChildRecord::cutGracePeriod() {
  {
    MutexLock lock(mu_);
    cut_ = true;
  }
  changed_.notify_all();
}

bool ChildRecord::waitGroupGone(Clock::time_point deadline, bool cuttable) {
  if (!process) return true;
  std::chrono::milliseconds pause{1};
  for (;;) {
    // Looked at before the clock, so even a deadline already past gets one check.
    if (process->groupGone()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto until = std::min(deadline, now + pause);
    {
      MutexLock lock(mu_);
      // An exit notice does not shorten this pause; only a cut does, when allowed.
      while (!(cuttable && cut_) && lock.waitUntil(changed_, until)) {
      }
      if (cuttable && cut_) return false;
    }
    // The pauses run 1, 2, 4, 8, 16, then 20 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace garrowin
