// Starting a thread: the one seam every thread of the manager starts
// through, but the spawner's own (platform/posix/spawner.cpp, which lives as
// long as the process and must never be a reused one). The parts which start
// threads (the task group, the HTTP server, the log file, the event command)
// take a ThreadStarter at construction: production passes startThread; a
// test passes one that refuses, as the system's thread limit would, or that
// records what was started. The assembly's own two (the signal watcher and
// the end it starts) call startThread directly.
//
// A thread whose work has ended waits a while, parked, for the next work
// instead of ending: on a loaded machine a new thread queues behind the busy
// ones for milliseconds before it first runs, while a parked one is woken in
// microseconds. Each work still has a thread of its own for as long as it
// runs; only the thread's start is saved.
//
// The rule for every work: its thread is left as the work found it. The
// signal mask the cache sees to itself, putting back what a work changed
// before the thread parks (tests/thread_cache_test.cpp). Thread-locals it
// does not reset, so a work must not leave one set for the next: the manager
// has none (the POSIX sockets block SIGPIPE at each send for that reason,
// remembering nothing).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <vector>

#include "platform/mutex.h"
#include "platform/status.h"

namespace garrowin::platform {

// Runs `work` on a thread of its own, or says why it cannot: nothing of
// `work` then runs. Never throws; may be called from any thread.
using ThreadStarter = std::function<Status(std::function<void()> work)>;

// Threads that park after their work, for the next start to take. Safe from
// any thread; one leaf lock, never held while a work runs. Each work finds
// its thread's signal mask as the first one did (the rule above). A work that
// throws ends the program, as it would on a plain std::thread.
class ThreadCache {
 public:
  // At most `maxParked` threads wait at once; each ends when it has waited
  // `idleLife` with nothing to do.
  ThreadCache(std::size_t maxParked, std::chrono::milliseconds idleLife);
  // Ends the parked threads and waits until no thread of this cache is
  // left; the works still running are waited for.
  ~ThreadCache();
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Hands `work` to the thread parked last, else to a new detached thread.
  // Unavailable, with the system's error number and text ("Resource
  // temporarily unavailable"), when no thread is parked and the system has
  // none (or no memory) to give. What `work` captured is released when it
  // returns, before its thread parks.
  Status start(std::function<void()> work);

  // The threads parked now, and those that exist (parked or working).
  std::size_t parked() const;
  std::size_t threads() const;

 private:
  struct Parked {
    std::condition_variable handed;  // with mu_
    std::function<void()> work;      // under mu_: given by start()
  };
  void serve(std::function<void()> work);

  const std::size_t maxParked_;
  const std::chrono::milliseconds idleLife_;
  mutable Mutex mu_;  // a leaf
  std::condition_variable gone_;  // with mu_: a thread ended
  std::vector<Parked*> parked_ GW_GUARDED_BY(mu_);  // the last parked at the back
  std::size_t threads_ GW_GUARDED_BY(mu_) = 0;
  bool closing_ GW_GUARDED_BY(mu_) = false;
};

// Starts `work` through the process's one cache (16 parked at most, each
// for up to 60 s): on a parked thread when there is one, else on a new one.
// A ThreadStarter.
Status startThread(std::function<void()> work);

}  // namespace garrowin::platform
