// The background task group: counting, waiting, and what happens when a
// task throws or no thread can be started for it.
#include "manager/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "support/thread_support.h"

namespace {

using garrowin::TaskGroup;
using garrowin::TaskGroupProbe;

TEST(TaskGroup, AnExceptionEndsOnlyItsOwnTask) {
  TaskGroup tasks;
  std::atomic<int> ran{0};
  EXPECT_TRUE(tasks.spawn([] { throw std::runtime_error("boom"); }).ok());
  EXPECT_TRUE(tasks.spawn([] { throw 42; }).ok());
  EXPECT_TRUE(tasks.spawn([&] { ++ran; }).ok());
  tasks.waitIdle();
  EXPECT_EQ(TaskGroupProbe(tasks).running(), 0u);
  EXPECT_EQ(ran.load(), 1);
}

TEST(TaskGroup, AThreadThatCannotStartIsReportedAndNotCounted) {
  testing_support::RefusableThreads threads;
  int asked = 0;
  threads.refuse([&] { return ++asked == 2; });
  TaskGroup tasks(threads.starter());
  std::atomic<int> ran{0};
  EXPECT_TRUE(tasks.spawn([&] { ++ran; }).ok());
  const garrowin::Status refused = tasks.spawn([&] { ran += 10; });
  EXPECT_EQ(refused.code(), garrowin::Status::Code::Unavailable);
  EXPECT_EQ(refused.message(), "Resource temporarily unavailable");
  EXPECT_TRUE(tasks.spawn([&] { ++ran; }).ok());
  tasks.waitIdle();  // would hang with the refused task still counted
  EXPECT_EQ(TaskGroupProbe(tasks).running(), 0u);
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
