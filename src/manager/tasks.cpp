#include "manager/tasks.h"

#include <thread>

namespace garrowin {

void TaskGroup::spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
  }
  std::thread([this, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // release what the task captured before reporting idle
    std::lock_guard<std::mutex> lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

void TaskGroup::waitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::size_t TaskGroup::running() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

}  // namespace garrowin
