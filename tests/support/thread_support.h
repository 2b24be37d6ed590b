// Thread starts a test can refuse, and the task group's count of running
// tasks, which only tests need to see.
#pragma once
#include <cerrno>
#include <cstddef>
#include <functional>
#include <system_error>
#include <utility>

#include "manager/tasks.h"
#include "platform/mutex.h"
#include "platform/thread_start.h"

namespace garrowin {

class TaskGroupProbe {
 public:
  explicit TaskGroupProbe(TaskGroup& tasks) : tasks_(tasks) {}
  std::size_t running() {
    MutexLock lock(tasks_.mu_);
    return tasks_.running_;
  }

 private:
  TaskGroup& tasks_;
};

}  // namespace garrowin

namespace testing_support {

// Starts threads as production does, except that while a refusal is set it
// is asked before each start, and a true answer fails the start as the
// system's thread limit would (Unavailable, EAGAIN). Must outlive the parts
// that were given its starter().
class RefusableThreads {
 public:
  garrowin::platform::ThreadStarter starter() {
    return [this](std::function<void()> work) {
      {
        garrowin::MutexLock lock(mu_);
        if (refuse_ && refuse_())
          return garrowin::Status::error(garrowin::Status::Code::Unavailable,
                                         std::generic_category().message(EAGAIN), EAGAIN);
      }
      return garrowin::platform::startThread(std::move(work));
    };
  }
  // nullptr: every start goes through again.
  void refuse(std::function<bool()> refuse) {
    garrowin::MutexLock lock(mu_);
    refuse_ = std::move(refuse);
  }

 private:
  garrowin::Mutex mu_;
  std::function<bool()> refuse_ GW_GUARDED_BY(mu_);
};

}  // namespace testing_support
