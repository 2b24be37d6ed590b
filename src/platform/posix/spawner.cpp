#include "platform/posix/spawner.h"

#include "platform/mutex.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

namespace garrowin::platform::posix {
namespace {

struct Job {
  ChildSide childSide;
  const void* plan;
  ForkResult result;
  bool done = false;
};

class Spawner {
 public:
  ForkResult fork(ChildSide childSide, const void* plan) {
    Job job{childSide, plan, {}};
    MutexLock lock(mu_);
    if (!running_) {
      if (int err = start()) return {-1, err};
    }
    queue_.push_back(&job);
    wake_.notify_all();
    while (!job.done) lock.wait(done_);
    return job.result;
  }

 private:
  // A start that fails is tried again by the next fork.
  int start() GW_REQUIRES(mu_) {
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error& e) {
      return e.code().value() ? e.code().value() : EAGAIN;
    }
    running_ = true;
    return 0;
  }

  void serve() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (;;) {
      Job* job;
      {
        MutexLock lock(mu_);
        while (queue_.empty()) lock.wait(wake_);
        job = queue_.front();
        queue_.pop_front();
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        job->childSide(job->plan);
        _exit(127);
      }
      const int err = pid < 0 ? errno : 0;
      MutexLock lock(mu_);
      job->result = {pid, err};
      job->done = true;
      done_.notify_all();
    }
  }

  Mutex mu_;  // a leaf
  std::condition_variable wake_;  // with mu_: a job is queued
  std::condition_variable done_;  // with mu_: a job is done
  std::deque<Job*> queue_ GW_GUARDED_BY(mu_);
  bool running_ GW_GUARDED_BY(mu_) = false;
};

}  // namespace

ForkResult forkOnSpawner(ChildSide childSide, const void* plan) {
  // Never destroyed: the thread serves until the process ends, past the
  // destructors of static objects.
  static Spawner* const spawner = new Spawner;
  return spawner->fork(childSide, plan);
}

}  // namespace garrowin::platform::posix
