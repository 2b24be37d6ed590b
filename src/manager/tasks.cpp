#include "manager/tasks.h"

#include <exception>
#include <utility>

namespace garrowin {

TaskGroup::TaskGroup(platform::ThreadStarter startThread) : startThread_(std::move(startThread)) {}

Status TaskGroup::spawn(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    ++running_;
  }
  Status started;
  try {
    started = startThread_([this, task = std::move(task)]() mutable {
      try {
        task();
      } catch (...) {
        // The task's own work ends here; nothing else does.
      }
      task = nullptr;  // release what the task captured before reporting idle
      finished();
    });
  } catch (const std::exception& e) {
    // No memory to wrap the task for its thread.
    started = Status::error(Status::Code::Unavailable, e.what());
  }
  if (!started.ok()) finished();
  return started;
}

void TaskGroup::finished() {
  MutexLock lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void TaskGroup::waitIdle() {
  MutexLock lock(mu_);
  while (running_ != 0) lock.wait(idle_);
}

bool TaskGroup::waitIdleFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (running_ != 0) {
    if (!lock.waitUntil(idle_, deadline)) return running_ == 0;
  }
  return true;
}

}  // namespace garrowin
