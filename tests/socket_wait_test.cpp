// A receive that keeps its socket's timeout between waits still ends at each
// wait's own deadline, whatever the wait before it was given.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/socket.h"

namespace {

namespace platform = garrowin::platform;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(SocketWait, AKeptReceiveTimeoutNeverOutlastsTheNextDeadline) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  platform::KeptTimeout kept;
  char byte = 'x', got[8];

  // A long wait that data ends at once leaves a long timeout set.
  ASSERT_EQ(::send(ends[1], &byte, 1, 0), 1);
  EXPECT_EQ(platform::receiveSome(ends[0], got, sizeof got, SteadyClock::now() + 60s, &kept).outcome,
            platform::IoOutcome::Data);
  EXPECT_GT(kept.set, 59s);

  // Shorter waits after it, each twice (the second finds its timeout set),
  // end at their own deadlines.
  for (const auto wait : {300ms, 300ms, 20ms, 20ms}) {
    const auto deadline = SteadyClock::now() + wait;
    EXPECT_EQ(platform::receiveSome(ends[0], got, sizeof got, deadline, &kept).outcome,
              platform::IoOutcome::TimedOut);
    const auto now = SteadyClock::now();
    EXPECT_GE(now, deadline);
    EXPECT_LT(now, deadline + 5s) << "waited on a timeout set for an earlier wait";
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
