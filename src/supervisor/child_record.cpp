#include "supervisor/child_record.h"

#include <algorithm>

namespace garrowin {

bool ChildRecord::live() const {
  if (!process) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return !exited_;
}

void ChildRecord::noteExited() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    exited_ = true;
  }
  changed_.notify_all();
}

ChildRecord::Clock::time_point ChildRecord::interrupt() {
  Clock::time_point at;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_until(lock, deadline, [this] { return exited_ || cut_; });
  if (exited_) return GraceOutcome::Exited;
  return cut_ ? GraceOutcome::Cut : GraceOutcome::TimedOut;
}

bool ChildRecord::waitExited(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [this] { return exited_; });
}

void ChildRecord::cutGracePeriod() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cut_ = true;
  }
  changed_.notify_all();
}

bool ChildRecord::waitGroupGone(Clock::time_point deadline, bool cuttable) {
  if (!process) return true;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (process->groupGone()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::unique_lock<std::mutex> lock(mu_);
    const auto until = std::min(deadline, now + pause);
    if (changed_.wait_until(lock, until, [&] { return cuttable && cut_; })) return false;
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace garrowin
