// The event command: its variables, order, output, failures, time limit and
// the queue's overflow, with real /bin/sh children and, for the time limit,
// a clock the test moves.
#include "supervisor/event_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "manager/gui.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

using garrowin::EventCommand;
using garrowin::EventHub;
using garrowin::ServiceStatus;
using garrowin::SupervisionEvent;
using Kind = garrowin::SupervisionEvent::Kind;
using namespace testing_support;

namespace {

// What the supervisor tells at one of its lines.
void tell(garrowin::GUI& gui, EventHub& events, Kind kind, ServiceStatus status, int pid, const std::string& exit,
          const std::string& line) {
  garrowin::logEvent(gui, &events, line, kind, status, pid, exit);
}

bool logHas(const garrowin::GUI& gui, const std::string& text) {
  const std::vector<std::string> lines = logLines(gui);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class EventCommandTest : public ::testing::Test {
 protected:
  // A runner of `command` on the system clock (or the test's).
  void run(const std::string& command, garrowin::platform::Clock& on = garrowin::platform::systemClock()) {
    runner = std::make_unique<EventCommand>(events, *gui, on, command, "http://127.0.0.1:9191");
    ASSERT_TRUE(runner->start().ok());
  }
  bool countsReach(std::uint64_t total) {
    return waitFor([&] {
      const EventHub::Counts c = events.counts();
      return c.ok + c.failed + c.timedOut >= total;
    });
  }

  TempDir dir;
  std::unique_ptr<garrowin::GUI> gui = garrowin::NewGUI();
  EventHub events{*gui, gui->changes()};  // as the manager builds it beside the record
  std::unique_ptr<EventCommand> runner;
};

TEST_F(EventCommandTest, EachEventRunsTheCommandInOrderWithItsFacts) {
  const std::string record = dir.file("events.txt");
  run("printf '%s|%s|%s|%s|%s|%s|%s\\n' \"$GARROWIN_EVENT\" \"$GARROWIN_STATUS\" \"$GARROWIN_PID\" "
      "\"$GARROWIN_EXIT\" \"$GARROWIN_MESSAGE\" \"$GARROWIN_TIME\" \"$GARROWIN_PANEL\" >> " + record);
  tell(*gui, events, Kind::Started, ServiceStatus::Running, 4242, "", "Server started (PID: 4242)");
  tell(*gui, events, Kind::Crashed, ServiceStatus::Stopped, 4242, "exit status 3", "Server exited with error: exit status 3");
  tell(*gui, events, Kind::Restarting, ServiceStatus::Stopped, 4242, "exit status 3", "Restarting automatically in 1 s (attempt 1)");
  tell(*gui, events, Kind::Crashed, ServiceStatus::Error, 0, "", "ERROR: Server binary not found at /x/garrowin");
  ASSERT_TRUE(countsReach(4));

  const std::vector<std::string> lines = linesOf(readFile(record));
  ASSERT_EQ(lines.size(), 4u) << readFile(record);
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  const struct {
    const char* head;
  } expected[] = {
      {"started|running|4242||Server started (PID: 4242)|"},
      {"crashed|stopped|4242|exit status 3|Server exited with error: exit status 3|"},
      {"restarting|stopped|4242|exit status 3|Restarting automatically in 1 s (attempt 1)|"},
      {"crashed|error|||ERROR: Server binary not found at /x/garrowin|"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_EQ(lines[i].rfind(expected[i].head, 0), 0u);
    const std::string rest = lines[i].substr(std::string(expected[i].head).size());
    const std::size_t bar = rest.find('|');
    EXPECT_TRUE(std::regex_match(rest.substr(0, bar), time));
    EXPECT_EQ(rest.substr(bar + 1), "http://127.0.0.1:9191");
  }
  EXPECT_EQ(events.counts().ok, 4u);
}

TEST_F(EventCommandTest, TheVariablesReachOnlyTheCommand) {
  // The manager's own environment stays as it was: nothing it starts
  // afterwards (the protection server) inherits the event's variables.
  run("test -n \"$GARROWIN_EVENT\"");
  tell(*gui, events, Kind::Started, ServiceStatus::Running, 1, "", "Server started (PID: 1)");
  ASSERT_TRUE(countsReach(1));
  EXPECT_EQ(events.counts().ok, 1u);
  EXPECT_EQ(std::getenv("GARROWIN_EVENT"), nullptr);
  EXPECT_EQ(std::getenv("GARROWIN_MESSAGE"), nullptr);
}

TEST_F(EventCommandTest, OutputGoesIntoTheLogWithThePrefix) {
  run("echo \"told of $GARROWIN_EVENT\"; echo 'on the error stream' >&2; printf 'no line feed'");
  tell(*gui, events, Kind::Exited, ServiceStatus::Stopped, 7, "", "Server stopped");
  ASSERT_TRUE(countsReach(1));
  EXPECT_TRUE(logHas(*gui, "[on-event] told of exited"));
  EXPECT_TRUE(logHas(*gui, "[on-event] on the error stream"));
  EXPECT_TRUE(logHas(*gui, "[on-event] no line feed"));
}

TEST_F(EventCommandTest, AFailureIsLoggedWithItsStatusAndNotRetried) {
  const std::string runs = dir.file("runs.txt");
  run("echo run >> " + runs + "; exit 3");
  tell(*gui, events, Kind::Crashed, ServiceStatus::Stopped, 7, "exit status 1", "Server exited with error: exit status 1");
  ASSERT_TRUE(countsReach(1));
  EXPECT_TRUE(logHas(*gui, "Event command (crashed) failed: exit status 3"));
  EXPECT_EQ(events.counts().failed, 1u);
  // The next event's run is the only other one.
  tell(*gui, events, Kind::Started, ServiceStatus::Running, 8, "", "Server started (PID: 8)");
  ASSERT_TRUE(countsReach(2));
  EXPECT_EQ(linesOf(readFile(runs)).size(), 2u);
}

TEST_F(EventCommandTest, ACommandStillRunningAtThe30sLimitIsEndedWithItsGroup) {
  ManualClock clock;
  const std::string pids = dir.file("pids.txt");
  // The shell and a process it started in its group, both without end.
  run("sleep 1000 & echo $! > " + pids + "; echo $$ >> " + pids + "; echo waiting; wait", clock);
  tell(*gui, events, Kind::NotAnswering, ServiceStatus::Running, 7, "", "Server's web interface is not answering (port 8080)");
  ASSERT_TRUE(waitFor([&] { return logHas(*gui, "[on-event] waiting"); }));
  const std::vector<std::string> members = linesOf(readFile(pids));
  ASSERT_EQ(members.size(), 2u);

  clock.advance(EventCommand::kTimeLimit - std::chrono::seconds(1));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(countsReach(1));
  EXPECT_EQ(events.counts().timedOut, 1u);
  EXPECT_TRUE(logHas(*gui, "Event command (not_answering) still running after 30 s: ended it with its process group"));
  for (const std::string& pid : members) EXPECT_NE(::kill(std::stoi(pid), 0), 0) << pid;
}

TEST_F(EventCommandTest, OnlyTheLastSecondOfTheLimitEndsIt) {
  ManualClock clock;
  const std::string gate = dir.file("gate");
  // Runs until the test lets it go, while the clock stands 1 s before the limit.
  run("echo waiting; while [ ! -e " + gate + " ]; do sleep 0.01; done; echo let go", clock);
  tell(*gui, events, Kind::Started, ServiceStatus::Running, 7, "", "Server started (PID: 7)");
  ASSERT_TRUE(waitFor([&] { return logHas(*gui, "[on-event] waiting"); }));
  clock.advance(EventCommand::kTimeLimit - std::chrono::seconds(1));
  writeFile(gate, "");
  ASSERT_TRUE(countsReach(1));
  EXPECT_EQ(events.counts().ok, 1u);
  EXPECT_TRUE(logHas(*gui, "[on-event] let go"));
}

TEST_F(EventCommandTest, AStopEndsTheRunInProgress) {
  run("echo waiting; exec sleep 1000");
  tell(*gui, events, Kind::Started, ServiceStatus::Running, 7, "", "Server started (PID: 7)");
  ASSERT_TRUE(waitFor([&] { return logHas(*gui, "[on-event] waiting"); }));
  runner->stop();
  EXPECT_EQ(events.counts().timedOut, 0u);
}

TEST(EventHubTest, AFullQueueDropsTheOldestAndCountsIt) {
  std::unique_ptr<garrowin::GUI> gui = garrowin::NewGUI();
  EventHub hub{*gui, gui->changes()};
  hub.openQueue();  // no runner takes them
  const std::size_t told = EventHub::kQueueLimit + 2;
  for (std::size_t i = 0; i < told; ++i) tell(*gui, hub, Kind::Started, ServiceStatus::Running, static_cast<int>(i + 1), "", "Server started");
  EXPECT_EQ(hub.counts().dropped, 2u);
  EXPECT_TRUE(logHas(*gui, "Event command queue full (64): dropped the oldest event (started at "));
  // The oldest two are gone; the rest come in order.
  for (std::size_t i = 3; i <= told; ++i) {
    const std::optional<SupervisionEvent> next = hub.take();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, i);
    hub.finished(EventHub::CommandOutcome::Ok);
  }
  EXPECT_TRUE(hub.waitDrained(std::chrono::milliseconds(0)));
  // The streams keep the newest, whatever the queue did.
  EXPECT_EQ(hub.newestId(), told);
  EXPECT_EQ(hub.after(told - 1).size(), 1u);
  EXPECT_EQ(hub.after(0).size(), EventHub::kKept);
}

TEST(EventHubTest, TheEndsWaitForTheQueueStopsWhenItIsClosed) {
  std::unique_ptr<garrowin::GUI> gui = garrowin::NewGUI();
  EventHub events{*gui, gui->changes()};
  events.openQueue();
  tell(*gui, events, Kind::Stopped, ServiceStatus::Stopped, 7, "exit status 0", "Server stopped");
  EXPECT_FALSE(events.waitDrained(std::chrono::milliseconds(0)));
  // A second Ctrl+C closes it: the wait returns at once, the event untold.
  events.closeQueue();
  EXPECT_FALSE(events.waitDrained(std::chrono::hours(1)));
}

TEST(EventHubTest, WithoutACommandNothingQueues) {
  std::unique_ptr<garrowin::GUI> gui = garrowin::NewGUI();
  EventHub events{*gui, gui->changes()};
  for (std::size_t i = 0; i < EventHub::kQueueLimit * 2; ++i) tell(*gui, events, Kind::Started, ServiceStatus::Running, 1, "", "x");
  EXPECT_EQ(events.counts().dropped, 0u);
  EXPECT_TRUE(events.waitDrained(std::chrono::milliseconds(0)));
}

}  // namespace
