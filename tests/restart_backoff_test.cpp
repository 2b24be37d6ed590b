/*
 * Checks the delays between restarts. Each call to next takes how long the run before lasted and
 * advances the sequence, so every expected number depends on the calls above it.
 */
#include "supervisor/restart_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace garrowin {
namespace {

using std::chrono::milliseconds;

TEST(RestartBackoff, DoublesToSixtySecondsAndStartsOverAfterAHealthyRun) {
  RestartBackoff backoff;
  std::vector<long> delays;
  for (int i = 0; i < 9; ++i) delays.push_back(backoff.next(milliseconds(100)).count());
  EXPECT_EQ(delays, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  EXPECT_EQ(backoff.attempt(), 9);

  // Just short of healthy keeps climbing; a run of 60 s starts over.
  EXPECT_EQ(backoff.next(milliseconds(59999)).count(), 60000);
  EXPECT_EQ(backoff.next(milliseconds(60000)).count(), 1000);
  EXPECT_EQ(backoff.attempt(), 1);
  // The healthy run used up the first step, 1000, so a run of zero length now gets the second.
  EXPECT_EQ(backoff.next(milliseconds(0)).count(), 2000);

  backoff.reset();
  EXPECT_EQ(backoff.attempt(), 0);
  EXPECT_EQ(backoff.next(milliseconds(0)).count(), 1000);
}

}  // namespace
}  // namespace garrowin
