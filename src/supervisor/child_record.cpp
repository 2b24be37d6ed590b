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

ChildRecord::TimePoint ChildRecord::interrupt() {
  TimePoint at;
  {
    MutexLock lock(mu_);
    if (interrupted_) return interruptedAt_;
    interrupted_ = true;
    at = interruptedAt_ = clock_.now();
  }
  // Whoever comes second only needs the time; the signal itself goes out
  // without the record's lock.
  if (process) process->interruptGroup();
  return at;
}

template <class Done>
void ChildRecord::waitLocked(MutexLock& lock, TimePoint deadline, Done done) {
  while (!done() && clock_.now() < deadline) clock_.waitUntil(lock, mu_, changed_, deadline);
}

ChildRecord::GraceOutcome ChildRecord::waitGracePeriod(TimePoint deadline) {
  MutexLock lock(mu_);
  waitLocked(lock, deadline, [&]() GW_REQUIRES(mu_) { return exited_ || cut_; });
  if (exited_) return GraceOutcome::Exited;
  return cut_ ? GraceOutcome::Cut : GraceOutcome::TimedOut;
}

bool ChildRecord::waitExited(std::chrono::milliseconds limit) {
  const TimePoint deadline = clock_.now() + limit;
  MutexLock lock(mu_);
  waitLocked(lock, deadline, [&]() GW_REQUIRES(mu_) { return exited_; });
  return exited_;
}

void ChildRecord::cutGracePeriod() {
  {
    MutexLock lock(mu_);
    cut_ = true;
  }
  changed_.notify_all();
}

ChildRecord::Notes ChildRecord::notes() const {
  MutexLock lock(mu_);
  return {exited_, interrupted_, interruptedAt_, cut_};
}

bool ChildRecord::waitGroupGone(TimePoint deadline, bool cuttable) {
  if (!process) return true;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (process->groupGone()) return true;
    const auto left = deadline - clock_.now();
    if (left <= left.zero()) return false;
    {
      MutexLock lock(mu_);
      // The next look comes after `pause` of real time (never past what is
      // left on the clock), or at once on a cut.
      const auto until =
          std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(pause, left);
      while (!(cuttable && cut_) && lock.waitUntil(changed_, until)) {
      }
      if (cuttable && cut_) return false;
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace garrowin
