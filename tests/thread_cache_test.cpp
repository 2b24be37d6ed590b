// The thread cache behind every thread start: a finished thread takes the
// next work, works that overlap each have a thread, and parked threads end
// after their idle life, beyond the limit, and with the cache.
#include "platform/thread_start.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using garrowin::platform::ThreadCache;

// Portable (it also runs in the Windows build): a poll of the cache's
// counts, which no event tells of.
template <class Condition>
bool waitFor(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ThreadCache, AFinishedThreadTakesTheNextWorkOnceWhatItsWorkCapturedIsReleased) {
  ThreadCache cache(4, std::chrono::seconds(60));
  auto captured = std::make_shared<int>(0);
  std::mutex mu;
  std::thread::id first, second;
  ASSERT_TRUE(cache.start([&, captured] {
    std::lock_guard lock(mu);
    first = std::this_thread::get_id();
  }).ok());
  ASSERT_TRUE(waitFor([&] { return cache.parked() == 1; }));
  // Released before the park: a task's record must not live on in an idle thread.
  EXPECT_EQ(captured.use_count(), 1);
  ASSERT_TRUE(cache.start([&] {
    std::lock_guard lock(mu);
    second = std::this_thread::get_id();
  }).ok());
  ASSERT_TRUE(waitFor([&] { return cache.parked() == 1; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(first, second);
  EXPECT_EQ(cache.threads(), 1u);
}

#ifndef _WIN32
// A work that blocks a signal on its thread leaves the next work on that
// thread the mask the first one found.
TEST(ThreadCache, TheNextWorkFindsTheSignalMaskTheFirstOneFound) {
  ThreadCache cache(4, std::chrono::seconds(60));
  std::mutex mu;
  std::thread::id first, second;
  bool blockedBefore = true, blockedAfter = true;
  auto usr1Blocked = [] {
    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGUSR1) == 1;
  };
  ASSERT_TRUE(cache.start([&] {
    std::lock_guard lock(mu);
    first = std::this_thread::get_id();
    blockedBefore = usr1Blocked();
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  }).ok());
  ASSERT_TRUE(waitFor([&] { return cache.parked() == 1; }));
  ASSERT_TRUE(cache.start([&] {
    std::lock_guard lock(mu);
    second = std::this_thread::get_id();
    blockedAfter = usr1Blocked();
  }).ok());
  ASSERT_TRUE(waitFor([&] { return cache.parked() == 1; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(first, second);
  EXPECT_FALSE(blockedBefore);
  EXPECT_FALSE(blockedAfter);
}
#endif

TEST(ThreadCache, WorksThatOverlapEachHaveAThreadAndOnlyTheLimitStaysParked) {
  constexpr int kWorks = 6;
  ThreadCache cache(4, std::chrono::seconds(60));
  std::mutex mu;
  std::condition_variable arrived;
  int inside = 0;
  int sawAll = 0;
  for (int i = 0; i < kWorks; ++i) {
    // Each waits until all are inside: works run one after another would
    // never all be.
    ASSERT_TRUE(cache.start([&] {
      std::unique_lock lock(mu);
      ++inside;
      arrived.notify_all();
      if (arrived.wait_for(lock, std::chrono::seconds(10), [&] { return inside == kWorks; })) ++sawAll;
    }).ok());
  }
  ASSERT_TRUE(waitFor([&] { return cache.threads() == 4; }));
  EXPECT_EQ(cache.parked(), 4u);
  std::lock_guard lock(mu);
  EXPECT_EQ(sawAll, kWorks);
}

TEST(ThreadCache, ParkedThreadsEndAfterTheirIdleLifeAndWithTheCache) {
  {
    ThreadCache cache(4, std::chrono::milliseconds(20));
    ASSERT_TRUE(cache.start([] {}).ok());
    EXPECT_TRUE(waitFor([&] { return cache.threads() == 0; }));
    EXPECT_EQ(cache.parked(), 0u);
  }
  // An hour's idle life: only the cache's end can end these, and the
  // destructor returns only once they have (else the test hangs here).
  auto cache = std::make_unique<ThreadCache>(4, std::chrono::hours(1));
  ASSERT_TRUE(cache->start([] {}).ok());
  ASSERT_TRUE(cache->start([] {}).ok());
  ASSERT_TRUE(waitFor([&] { return cache->threads() == cache->parked(); }));
  cache.reset();
}

}  // namespace
