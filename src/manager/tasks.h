// Background tasks (start, stop, restart, monitors, readers) run on threads
// of their own. The group counts them so that an orderly exit, or a test,
// can wait until none is left touching the GUI record. The manager's one
// group belongs to its assembly, which hands it to the parts that start tasks.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>

#include "platform/mutex.h"
#include "platform/status.h"
#include "platform/thread_start.h"

namespace garrowin {

class TaskGroup {
 public:
  // Each task gets its thread from `startThread`.
  explicit TaskGroup(platform::ThreadStarter startThread = platform::startThread);

  // Runs `task` on a thread of its own from the starter (in production a
  // parked one of the thread cache, else a new one). When no thread can be
  // started (the system's thread or process limit, no memory) nothing runs,
  // the count stays as it was, and the status says why (Unavailable, with
  // the message e.g. "Resource temporarily unavailable"). An exception that
  // leaves `task` ends that task only. Any thread may call it.
  [[nodiscard]] Status spawn(std::function<void()> task);
  // Blocks until every spawned task has returned. For the tests, which wait
  // on the tasks they caused; the manager's own end waits with a limit.
  void waitIdle();
  // The same for at most `limit`; true when none is left.
  bool waitIdleFor(std::chrono::milliseconds limit);

 private:
  friend class TaskGroupProbe;  // the tests' view of the count
  void finished();

  const platform::ThreadStarter startThread_;
  Mutex mu_;  // a leaf
  std::condition_variable idle_;  // with mu_
  std::size_t running_ GW_GUARDED_BY(mu_) = 0;
};

}  // namespace garrowin
