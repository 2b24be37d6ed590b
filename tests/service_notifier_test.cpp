// What the service manager hears while the manager serves, on a clock the
// test moves: the status line at once and at each change only, and the
// watchdog's pings at their interval while the accept loop turns (none while
// it stands still), also after the manager's end has begun.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service_notifier.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

namespace {

using garrowin::ServiceNotifier;
using garrowin::ServiceStatus;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// What the notifier sent, in order, with a wait for the next one.
class Heard {
 public:
  void add(std::string m) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  // Waits until `n` messages have come; then all of them.
  std::vector<std::string> atLeast(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

struct Fixture {
  explicit Fixture(microseconds interval = microseconds(0))
      : notifier({notice,
                  [this] {
                    ++rounds;
                    std::lock_guard<std::mutex> lock(mu);
                    return line;
                  },
                  [this] { return turns.load(); },
                  [this](const std::string& l) { heard.add("STATUS=" + l); },
                  [this] { heard.add("WATCHDOG=1"); },
                  interval,
                  clock}) {}
  ~Fixture() {
    notifier.stop();
    if (thread.joinable()) thread.join();
  }
  void start() { thread = std::thread([this] { notifier.run(); }); }
  void say(const std::string& l) {
    {
      std::lock_guard<std::mutex> lock(mu);
      line = l;
    }
    notice.notify();
  }
  // Moves the clock once the notifier waits on it.
  void advance(std::chrono::steady_clock::duration by) {
    ASSERT_TRUE(testing_support::waitFor([&] { return clock.waiting() > 0; }));
    clock.advance(by);
  }
  // The same, to or past the notifier's deadline: returns once it has gone
  // round (a ping sent, if it was to be) and waits again.
  void tick(std::chrono::steady_clock::duration by) {
    const std::uint64_t before = rounds.load();
    advance(by);
    ASSERT_TRUE(testing_support::waitFor([&] { return rounds.load() > before && clock.waiting() > 0; }));
  }

  testing_support::ManualClock clock;
  garrowin::ChangeNotice notice{clock};
  std::mutex mu;
  std::string line = "Protection server stopped";
  std::atomic<std::uint64_t> turns{0};
  std::atomic<std::uint64_t> rounds{0};  // of the notifier's loop
  Heard heard;
  ServiceNotifier notifier;
  std::thread thread;
};

TEST(ServiceNotifier, SendsTheStatusLineAtOnceAndAgainOnlyWhenItChanges) {
  Fixture f;
  f.start();
  EXPECT_EQ(f.heard.atLeast(1).back(), "STATUS=Protection server stopped");
  f.say("Protection server starting");
  EXPECT_EQ(f.heard.atLeast(2).back(), "STATUS=Protection server starting");
  f.notice.notify();  // a poke for something else: the same line is not sent again
  f.say("Protection server running (PID 4242)");
  EXPECT_EQ(f.heard.atLeast(3), (std::vector<std::string>{"STATUS=Protection server stopped",
                                                          "STATUS=Protection server starting",
                                                          "STATUS=Protection server running (PID 4242)"}));
}

TEST(ServiceNotifier, PingsAtItsIntervalOnlyWhileTheAcceptLoopTurns) {
  const std::string status = "STATUS=Protection server stopped", ping = "WATCHDOG=1";
  Fixture f(microseconds(500000));
  f.start();
  ASSERT_EQ(f.heard.atLeast(1).size(), 1u);
  // Half an interval: not due yet, whatever the accept loop does.
  f.turns = 1;
  f.advance(milliseconds(250));
  f.tick(milliseconds(250));
  EXPECT_EQ(f.heard.atLeast(2), (std::vector<std::string>{status, ping}));
  // An interval in which the loop did not turn: no ping.
  f.tick(milliseconds(500));
  EXPECT_EQ(f.heard.size(), 2u);
  f.turns = 2;
  f.tick(milliseconds(500));
  EXPECT_EQ(f.heard.atLeast(3), (std::vector<std::string>{status, ping, ping}));
  // A late wake-up does not push the grid back: 1.7 intervals, then 0.3 more.
  f.turns = 3;
  f.tick(milliseconds(850));
  EXPECT_EQ(f.heard.size(), 4u);
  f.turns = 4;
  f.tick(milliseconds(150));
  EXPECT_EQ(f.heard.atLeast(5).size(), 5u);
  EXPECT_EQ(f.heard.atLeast(5).back(), ping);
}

TEST(ServiceNotifier, PingsGoOnOnceTheStreamsHaveEnded) {
  Fixture f(microseconds(1000000));
  f.start();
  ASSERT_EQ(f.heard.atLeast(1).size(), 1u);
  // Waiting on the notice, so that its end wakes it for a round of its own.
  ASSERT_TRUE(testing_support::waitFor([&] { return f.clock.waiting() > 0; }));
  const std::uint64_t before = f.rounds.load();
  f.notice.end();  // the manager's end: its stop may take the grace period
  ASSERT_TRUE(testing_support::waitFor([&] { return f.rounds.load() > before && f.clock.waiting() > 0; }));
  for (std::uint64_t i = 1; i <= 3; ++i) {
    f.turns = i;
    f.tick(milliseconds(1000));
    EXPECT_EQ(f.heard.size(), 1 + i);
  }
  EXPECT_EQ(f.heard.atLeast(4).back(), "WATCHDOG=1");
}

TEST(ServiceNotifier, StatusLines) {
  struct Case { ServiceStatus status; int pid; bool pending; const char* line; };
  const Case cases[] = {
      {ServiceStatus::Running, 4242, false, "Protection server running (PID 4242)"},
      {ServiceStatus::Starting, 0, false, "Protection server starting"},
      {ServiceStatus::Stopping, 4242, false, "Protection server stopping (PID 4242)"},
      {ServiceStatus::Stopping, 0, false, "Protection server stopping"},
      {ServiceStatus::Stopped, 0, false, "Protection server stopped"},
      {ServiceStatus::Stopped, 0, true, "Protection server stopped, restarting automatically"},
      {ServiceStatus::Error, 0, false, "Protection server failed to start (see the log)"},
  };
  for (const Case& c : cases) EXPECT_EQ(garrowin::serviceStatusLine(c.status, c.pid, c.pending), c.line);
}

}  // namespace
