#include "manager/tasks.h"

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

namespace garrowin {

std::string TaskGroup::spawn(std::function<void()> task) {
  bool refused;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  } catch (const std::exception& e) {
    if (!refused) finished();
    return e.what();
  }
  return "";
}

void TaskGroup::finished() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void TaskGroup::waitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::size_t TaskGroup::running() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

void TaskGroup::refuseThreadStarts(std::function<bool()> refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_ = std::move(refuse);
}

}  // namespace garrowin
