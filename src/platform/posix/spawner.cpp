#include "platform/posix/spawner.h"

#include "platform/mutex.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <system_error>
#include <thread>

namespace garrowin::platform::posix {
namespace {

// The sanitizers' interceptors keep their state in the process's memory; a
// child sharing that memory would change it under the manager, so their
// builds copy it with a plain fork.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define GW_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define GW_SANITIZED 1
#endif
#endif
#ifdef GW_SANITIZED
constexpr bool kShareMemory = false;
#else
constexpr bool kShareMemory = true;
#endif

struct Job {
  ChildSide childSide;
  const void* plan;
  ForkResult result;
  bool done = false;
  int (*onSpawner)(const void*) = nullptr;  // set: not a fork, a call on this thread
};

[[noreturn]] int runJob(void* job) {
  const Job& j = *static_cast<const Job*>(job);
  j.childSide(j.plan);
  _exit(127);
}

// The stack a memory-sharing child runs on, below a guard page. One is
// enough: the spawner thread is suspended until its child has exec'd or exited.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 64 * 1024;
  ChildStack() {
    void* p = ::mmap(nullptr, kGuard + kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                     -1, 0);
    if (p == MAP_FAILED) return;
    if (::mprotect(p, kGuard, PROT_NONE) != 0) {
      ::munmap(p, kGuard + kSize);
      return;
    }
    base_ = static_cast<char*>(p);
  }
  // The top (stacks grow down), or null when none could be mapped.
  void* top() const { return base_ ? base_ + kGuard + kSize : nullptr; }

 private:
  static constexpr std::size_t kGuard = 4096;
  char* base_ = nullptr;
};

class Spawner {
 public:
  ForkResult fork(ChildSide childSide, const void* plan) {
    Job job{childSide, plan, {}};
    {
      MutexLock lock(mu_);
      if (!running_) {
        if (int err = start()) return {-1, err};
      }
      queue_.push_back(&job);
      queued_.store(true, std::memory_order_release);
    }
    // Woken with the lock let go, so that the spawner does not wake only to
    // wait for it (both condition variables live as long as the process).
    wake_.notify_all();
    MutexLock lock(mu_);
    while (!job.done) lock.wait(done_);
    return job.result;
  }

  int call(int (*fn)(const void*), const void* arg) {
    Job job{nullptr, arg, {}};
    job.onSpawner = fn;
    {
      MutexLock lock(mu_);
      if (!running_) {
        if (int err = start()) return err;
      }
      queue_.push_back(&job);
      queued_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    MutexLock lock(mu_);
    while (!job.done) lock.wait(done_);
    return job.result.error;
  }

  [[noreturn]] void serveHere() {
    {
      MutexLock lock(mu_);
      running_ = true;
    }
    serve();
  }

  // Written by the spawner thread only, between its forks.
  const sigset_t& changed() const { return changed_; }

  void expect() {
    {
      MutexLock lock(mu_);
      if (!running_) return;  // the first fork starts the thread
      expected_ = true;
    }
    wake_.notify_all();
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

  // A vfork-style child (memory shared, this thread suspended until the
  // child's exec or exit) where it can be had: no page tables are copied and
  // no page of the manager becomes copy-on-write, which is most of what a
  // fork of the manager costs. Otherwise a fork.
  pid_t launch(Job& job, void* stackTop) {
    if (kShareMemory && stackTop) return ::clone(runJob, stackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
    const pid_t pid = ::fork();
    if (pid == 0) runJob(&job);
    return pid;
  }

  // How long an expected fork is looked for without sleeping: a start's
  // preparations (a thread's wake-up, the program found, the pipes) take
  // some 50 µs. Where they take longer the cores are busy, and the spawner
  // sleeps until the fork is queued: woken from a sleep it gets a core
  // sooner than a thread that kept running.
  static constexpr auto kLookout = std::chrono::microseconds(100);

  // The lookout's wait between looks. It keeps the core: a sched_yield
  // would hand it to any runnable thread for the rest of its time slice
  // (milliseconds under load), and the fork queued meanwhile would wait for
  // that.
  static void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  [[noreturn]] void serve() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const ChildStack stack;
    for (;;) {
      bool lookout;
      {
        MutexLock lock(mu_);
        while (queue_.empty() && !expected_) lock.wait(wake_);
        lookout = queue_.empty();
        expected_ = false;
      }
      // Before every fork; for an expected one while it is still being
      // prepared, so off its path.
      readDispositions();
      if (lookout) {
        const auto until = std::chrono::steady_clock::now() + kLookout;
        while (!queued_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
          pauseBriefly();
      }
      Job* job;
      {
        MutexLock lock(mu_);
        if (queue_.empty()) continue;  // not yet: sleep until it is queued
        job = queue_.front();
        queue_.pop_front();
        queued_.store(!queue_.empty(), std::memory_order_relaxed);
      }
      if (job->onSpawner) {
        const int value = job->onSpawner(job->plan);
        MutexLock lock(mu_);
        job->result = {-1, value};
        job->done = true;
        done_.notify_all();
        continue;
      }
      const pid_t pid = launch(*job, stack.top());
      const int err = pid < 0 ? errno : 0;
      {
        MutexLock lock(mu_);
        job->result = {pid, err};
        job->done = true;
      }
      done_.notify_all();
    }
  }

  // On this thread only; the children read changed_ between fork and exec.
  void readDispositions() {
    sigemptyset(&changed_);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction now {};
      // The C library's own signals refuse the question; they are not ours.
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_DFL) sigaddset(&changed_, sig);
    }
  }

  sigset_t changed_{};
  Mutex mu_;  // a leaf
  std::condition_variable wake_;  // with mu_: a job is queued
  std::condition_variable done_;  // with mu_: a job is done
  std::deque<Job*> queue_ GW_GUARDED_BY(mu_);
  bool running_ GW_GUARDED_BY(mu_) = false;
  bool expected_ GW_GUARDED_BY(mu_) = false;  // expect() was called since the last look
  std::atomic<bool> queued_{false};            // !queue_.empty(), for the lookout to read without mu_
};

Spawner& spawner() {
  // Never destroyed: the thread serves until the process ends, past the
  // destructors of static objects.
  static Spawner* const one = new Spawner;
  return *one;
}

}  // namespace

ForkResult forkOnSpawner(ChildSide childSide, const void* plan) {
  return spawner().fork(childSide, plan);
}

void expectFork() { spawner().expect(); }

const sigset_t& changedDispositions() { return spawner().changed(); }

void serveSpawnerHere() { spawner().serveHere(); }

int runOnSpawner(int (*fn)(const void*), const void* arg) { return spawner().call(fn, arg); }

}  // namespace garrowin::platform::posix
