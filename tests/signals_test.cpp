// The manager's shutdown signals: blocked and taken with a wait, SIGPIPE ignored.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

using garrowin::platform::ShutdownSignal;

TEST(ShutdownSignals, EachSignalIsWaitedForInsteadOfEndingTheProcess) {
  garrowin::platform::blockShutdownSignals();
  const struct {
    int sig;
    ShutdownSignal expected;
  } cases[] = {
      {SIGINT, ShutdownSignal::Interrupt},
      {SIGTERM, ShutdownSignal::Terminate},
      {SIGHUP, ShutdownSignal::Hangup},
  };
  for (const auto& c : cases) {
    // The signal is blocked by now, so it stays pending until the wait below takes it; unblocked,
    // its default action would end the test process. One signal is sent per wait, so each result
    // can only come from its own case.
    ASSERT_EQ(::kill(::getpid(), c.sig), 0);
    EXPECT_EQ(garrowin::platform::waitShutdownSignal(), c.expected) << c.sig;
  }
}

TEST(ShutdownSignals, AWriteToAClosedPipeFailsInsteadOfKilling) {
  garrowin::platform::blockShutdownSignals();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Cleared so that the EPIPE checked below can only come from this write.
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
