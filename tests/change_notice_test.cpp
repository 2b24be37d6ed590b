// The change notice streams wait on: a wait ends on a change made before or
// during it, at its limit on the notice's clock, or for good at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "manager/change_notice.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

namespace {

using std::chrono::milliseconds;

TEST(ChangeNotice, AWaitEndsOnAChangeAtItsLimitOrAtTheEnd) {
  testing_support::ManualClock clock;
  garrowin::ChangeNotice notice(clock);
  const std::uint64_t start = notice.version();
  notice.notify();
  EXPECT_EQ(notice.waitChanged(start, milliseconds(1000)), start + 1) << "a change before the wait counts";

  // Each of these ends a wait that has begun (the clock shows its waiter);
  // only the poke is a change.
  struct Case {
    const char* what;
    std::function<void()> wake;
    bool changed;
  };
  const Case cases[] = {
      {"a poke", [&] { notice.notify(); }, true},
      {"the limit", [&] { clock.advance(milliseconds(1)); }, false},
      {"the end", [&] { notice.end(); }, false},
  };
  for (const Case& c : cases) {
    const std::uint64_t seen = notice.version();
    std::atomic<bool> done{false};
    std::uint64_t got = 0;
    std::thread waiter([&] {
      got = notice.waitChanged(seen, milliseconds(1000));
      done = true;
    });
    ASSERT_TRUE(testing_support::waitFor([&] { return clock.waiting() == 1; })) << c.what;
    // Short of the limit the wait goes on.
    clock.advance(milliseconds(999));
    ASSERT_TRUE(testing_support::waitFor([&] { return clock.waiting() == 1; })) << c.what;
    EXPECT_FALSE(done.load()) << c.what;
    c.wake();
    waiter.join();
    EXPECT_EQ(got, c.changed ? seen + 1 : seen) << c.what;
  }
  EXPECT_TRUE(notice.ended());
  const std::uint64_t last = notice.version();
  EXPECT_EQ(notice.waitChanged(last, milliseconds(1000)), last) << "no wait once ended";
}

}  // namespace
