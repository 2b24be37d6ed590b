// The listener: a close from another thread ends every accept that waits,
// with no connection to wake it; a busy port fails the bind by name; an
// accept ends at its deadline or with the connection and both its ends; a
// hold ends the accepts and keeps new connections waiting in the backlog.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/listener.h"
#include "platform/socket.h"

namespace {

namespace platform = garrowin::platform;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(Listener, CloseEndsEveryWaitingAcceptAndEveryLaterOne) {
  platform::Listener listener;
  ASSERT_TRUE(listener.open("127.0.0.1", 0).ok());
  std::atomic<int> ended{0};
  std::thread waiters[2];
  for (auto& t : waiters)
    t = std::thread([&] {
      if (listener.accept().outcome == platform::IoOutcome::Ended) ++ended;
    });
  std::this_thread::sleep_for(50ms);  // let both reach the wait (a later close ends them too)
  listener.close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(listener.accept(SteadyClock::now() + 10s).outcome, platform::IoOutcome::Ended);
}

TEST(Listener, AcceptsWithBothEndsTimesOutAndABusyPortFailsTheBind) {
  platform::Listener listener;
  ASSERT_TRUE(listener.open("127.0.0.1", 0).ok());
  ASSERT_NE(listener.port(), 0);

  platform::Listener second;
  const garrowin::Status busy = second.open("127.0.0.1", listener.port());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.message().rfind("bind: ", 0), 0u) << busy.message();
  EXPECT_NE(busy.systemError(), 0);
  EXPECT_FALSE(platform::Listener().open("not an address", 0).ok());

  const auto deadline = SteadyClock::now() + 50ms;
  EXPECT_EQ(listener.accept(deadline).outcome, platform::IoOutcome::TimedOut);
  EXPECT_GE(SteadyClock::now(), deadline);

  platform::NativeSocket client = -1;
  ASSERT_TRUE(platform::startLoopbackConnect(listener.port(), client).ok());
  const platform::Acceptance a = listener.accept(SteadyClock::now() + 10s);
  ASSERT_EQ(a.outcome, platform::IoOutcome::Data);
  EXPECT_EQ(a.ends.localAddress, 0x7f000001u);
  EXPECT_EQ(a.ends.remoteAddress, 0x7f000001u);
  EXPECT_EQ(a.ends.localPort, listener.port());
  EXPECT_NE(a.ends.remotePort, 0);
  ASSERT_EQ(platform::finishConnect(client, SteadyClock::now() + 10s), platform::IoOutcome::Data);
  const platform::ConstBytes hello{"hi", 2};
  ASSERT_EQ(platform::sendSome(client, &hello, 1, SteadyClock::now() + 10s).outcome, platform::IoOutcome::Data);
  char got[4];
  const platform::IoResult r = platform::receiveSome(a.socket, got, sizeof got, SteadyClock::now() + 10s);
  ASSERT_EQ(r.outcome, platform::IoOutcome::Data);
  EXPECT_EQ(std::string(got, r.bytes), "hi");
  platform::closeSocket(a.socket);
  platform::closeSocket(client);
}

TEST(Listener, AHoldEndsTheAcceptsAndLeavesNewConnectionsInTheBacklogUntilRelease) {
  platform::Listener listener;
  ASSERT_TRUE(listener.open("127.0.0.1", 0).ok());
  std::atomic<bool> held{false};
  std::thread waiter([&] { held = listener.accept().outcome == platform::IoOutcome::Held; });
  listener.hold();  // before or during the wait: either way it ends with Held
  waiter.join();
  EXPECT_TRUE(held);

  // A connection made while held is not taken, however often it is asked.
  platform::NativeSocket client = -1;
  ASSERT_TRUE(platform::startLoopbackConnect(listener.port(), client).ok());
  ASSERT_EQ(platform::finishConnect(client, SteadyClock::now() + 10s), platform::IoOutcome::Data);
  const platform::ConstBytes hello{"hi", 2};
  ASSERT_EQ(platform::sendSome(client, &hello, 1, SteadyClock::now() + 10s).outcome, platform::IoOutcome::Data);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(listener.accept(SteadyClock::now() + 10s).outcome, platform::IoOutcome::Held);

  // Released, the same connection is there, bytes and all.
  listener.release();
  const platform::Acceptance a = listener.accept(SteadyClock::now() + 10s);
  ASSERT_EQ(a.outcome, platform::IoOutcome::Data);
  char got[4];
  const platform::IoResult r = platform::receiveSome(a.socket, got, sizeof got, SteadyClock::now() + 10s);
  ASSERT_EQ(r.outcome, platform::IoOutcome::Data);
  EXPECT_EQ(std::string(got, r.bytes), "hi");
  platform::closeSocket(a.socket);
  // And the next accept waits again rather than ending at once.
  EXPECT_EQ(listener.accept(SteadyClock::now() + 50ms).outcome, platform::IoOutcome::TimedOut);
  platform::closeSocket(client);
}

}  // namespace
