// Background tasks (start, stop, restart, monitors, readers) run on threads
// of their own. The group counts them so that a test, or an orderly exit,
// can wait until none is left touching the GUI record.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace garrowin {

class TaskGroup {
 public:
  // Runs `task` on a new detached thread.
  void spawn(std::function<void()> task);
  // Blocks until every spawned task has returned.
  void waitIdle();
  std::size_t running();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace garrowin
