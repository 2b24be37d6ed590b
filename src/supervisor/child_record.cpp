#include "supervisor/child_record.h"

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

ChildRecord::GraceOutcome ChildRecord::waitGracePeriod(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, limit, [this] { return exited_ || cut_; });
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

}  // namespace garrowin
