#include "manager/tasks.h"

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

namespace garrowin {

Status TaskGroup::spawn(std::function<void()> task) {
  bool refused;
  {
    MutexLock lock(mu_);
    refused = refuse_ && refuse_();
    if (!refused) ++running_;
  }
  try {
    if (refused) throw std::system_error(EAGAIN, std::generic_category());
    std::thread([this, task = std::move(task)]() mutable {
      try {
        task();
      } catch (...) {
        // The task's own work ends here; nothing else does.
      }
      task = nullptr;  // release what the task captured before reporting idle
      finished();
    }).detach();
  } catch (const std::system_error& e) {
    if (!refused) finished();
    return Status::error(Status::Code::Unavailable, e.what(), e.code().value());
  } catch (const std::exception& e) {
    if (!refused) finished();
    return Status::error(Status::Code::Unavailable, e.what());
  }
  return {};
}

void TaskGroup::finished() {
  MutexLock lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void TaskGroup::waitIdle() {
  MutexLock lock(mu_);
  while (running_ != 0) lock.wait(idle_);
}

std::size_t TaskGroup::running() {
  MutexLock lock(mu_);
  return running_;
}

void TaskGroup::refuseThreadStarts(std::function<bool()> refuse) {
  MutexLock lock(mu_);
  refuse_ = std::move(refuse);
}

}  // namespace garrowin
