// The timeout a poll or wait is given so as to end at a deadline, and the
// loop that waits again when a wait ends before it.
#include "platform/wait_timeout.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using garrowin::platform::Deadline;
using namespace std::chrono_literals;

TEST(WaitTimeout, RoundsUpAndStaysWithinWhatAWaitTakes) {
  const Deadline now = std::chrono::steady_clock::now();
  const struct {
    std::chrono::nanoseconds left;
    int timeout;
  } cases[] = {
      {-5s, 0},
      {0ns, 0},
      {1ns, 1},  // rounded down, the wait would end before the deadline
      {1ms, 1},
      {1ms + 1ns, 2},
      {75s, 75'000},
      {std::chrono::hours(24 * 1000), INT_MAX},  // no overflow into a negative, endless wait
  };
  for (const auto& c : cases)
    EXPECT_EQ(garrowin::platform::waitMilliseconds(now + c.left, now), c.timeout) << c.left.count() << " ns";
}

TEST(WaitTimeout, AWaitThatEndsEarlyWaitsAgainUntilTheDeadline) {
  // Readiness (or a failure) ends the loop at once.
  int calls = 0;
  EXPECT_EQ(garrowin::platform::waitUntil(std::chrono::steady_clock::now() + 1h,
                                          [&](int) { return ++calls, 1; }),
            1);
  EXPECT_EQ(calls, 1);

  // A past deadline still polls once, without waiting.
  std::vector<int> timeouts;
  EXPECT_EQ(garrowin::platform::waitUntil(std::chrono::steady_clock::now() - 1s,
                                          [&](int t) { return timeouts.push_back(t), 0; }),
            0);
  EXPECT_EQ(timeouts, std::vector<int>{0});

  // Waits that return before their time (or are interrupted) are repeated
  // with what is left, and the last one has nothing left.
  timeouts.clear();
  const Deadline deadline = std::chrono::steady_clock::now() + 20ms;
  EXPECT_EQ(garrowin::platform::waitUntil(deadline, [&](int t) { return timeouts.push_back(t), 0; }), 0);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  ASSERT_GE(timeouts.size(), 2u);
  EXPECT_LE(timeouts.front(), 20);
  EXPECT_EQ(timeouts.back(), 0);
}

}  // namespace
