// Background tasks (start, stop, restart, monitors, readers) run on threads
// of their own. The group counts them so that a test, or an orderly exit,
// can wait until none is left touching the GUI record.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/mutex.h"
#include "platform/status.h"

namespace garrowin {

class TaskGroup {
 public:
  // Runs `task` on a new detached thread. When no thread can be started
  // (the system's thread or process limit, no memory) nothing runs, the
  // count stays as it was, and the status says why (Unavailable, with the
  // message e.g. "Resource temporarily unavailable"). An exception that
  // leaves `task` ends that task only.
  [[nodiscard]] Status spawn(std::function<void()> task);
  // Blocks until every spawned task has returned.
  void waitIdle();
  std::size_t running();

  // Test hook: while set, `refuse` is asked before each thread start, and a
  // true answer fails the start as the system's thread limit would.
  void refuseThreadStarts(std::function<bool()> refuse);

 private:
  void finished();

  Mutex mu_;  // a leaf
  std::condition_variable idle_;  // with mu_
  std::size_t running_ GW_GUARDED_BY(mu_) = 0;
  std::function<bool()> refuse_ GW_GUARDED_BY(mu_);
};

}  // namespace garrowin
