// The control endpoints: method check, the status check and change, the log
// line, the background task and the immediate replies, and the refusals.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "support/supervisor_support.h"
#include "support/status_support.h"

namespace {

using garrowin::ServiceStatus;
using garrowin::api::handleRestart;
using garrowin::api::handleStart;
using garrowin::api::handleStop;
using testing_support::Supervised;
using Lines = std::vector<std::string>;

using ControlEndpoints = Supervised;

// Runs three handlers with six methods each, 18 calls in all. "post" and "POST " are there because
// the comparison has to be exact: neither another letter case nor a trailing space may pass as
// POST, and an empty method is refused too.
TEST_F(ControlEndpoints, AnythingButPostIsRefusedWith405AndChangesNothing) {
  const struct {
    const char* name;
    Handler handler;
  } handlers[] = {{"start", handleStart}, {"stop", handleStop}, {"restart", handleRestart}};
  for (const auto& h : handlers) {
    for (const char* method : {"GET", "HEAD", "PUT", "post", "POST ", ""}) {
      // Set again before each call, so a change made by one call cannot hide in the next. From
      // Running, a stop that got past the method check would be accepted and move the status to
      // Stopping.
      garrowin::StatusRecordProbe::setStatus(*gui, ServiceStatus::Running);
      auto res = call(h.handler, method);
      EXPECT_EQ(res.status, 405) << h.name << " " << method;
      EXPECT_EQ(res.body, "Method not allowed\n");
      EXPECT_EQ(res.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(gui->getStatus(), ServiceStatus::Running);
    }
  }
  // The log and the task count are shared by all the calls above, so one look at the end covers
  // every pair of handler and method.
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(runningTasks(), 0u);
}

// A refusal for the wrong state is still a 200: a client has to read the "error" key, not the
// status code. Starting refuses both start and stop, whereas Stopping and Error refuse only stop.
TEST_F(ControlEndpoints, RefusalsAreJsonLabelledAsPlainText) {
  const struct {
    Handler handler;
    ServiceStatus status;
    const char* body;
  } cases[] = {
      {handleStart, ServiceStatus::Running, "{\"error\":\"Server already running\"}\n"},
      {handleStart, ServiceStatus::Starting, "{\"error\":\"Server already running\"}\n"},
      {handleStop, ServiceStatus::Stopped, "{\"error\":\"Server not running\"}\n"},
      {handleStop, ServiceStatus::Starting, "{\"error\":\"Server not running\"}\n"},
      {handleStop, ServiceStatus::Stopping, "{\"error\":\"Server not running\"}\n"},
      {handleStop, ServiceStatus::Error, "{\"error\":\"Server not running\"}\n"},
  };
  for (const auto& c : cases) {
    garrowin::StatusRecordProbe::setStatus(*gui, c.status);
    auto res = call(c.handler);
    const std::string state = garrowin::statusText(c.status);
    EXPECT_EQ(res.status, 200) << state;
    EXPECT_EQ(res.body, c.body) << state;
    EXPECT_EQ(res.get("Content-Type"), "text/plain; charset=utf-8") << state;
    // The nosniff header belongs to the 405 reply only; here the lookup has to give an empty
    // string.
    EXPECT_EQ(res.get("X-Content-Type-Options"), "") << state;
    EXPECT_EQ(gui->getStatus(), c.status) << state;
  }
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(runningTasks(), 0u);
}

TEST_F(ControlEndpoints, AcceptedRequestsReplyAtOnceAndLeaveTheWorkToATask) {
  const struct {
    const char* name;
    Handler handler;
    // Start and stop change the status in the handler itself, before any work is done. Restart
    // leaves it alone, so its two values are equal.
    ServiceStatus before, after;
    const char* log;
    const char* body;
  } cases[] = {
      {"start from stopped", handleStart, ServiceStatus::Stopped, ServiceStatus::Starting,
       "Starting Garrowin server...", "{\"message\":\"Starting server...\"}\n"},
      {"start from stopping", handleStart, ServiceStatus::Stopping, ServiceStatus::Starting,
       "Starting Garrowin server...", "{\"message\":\"Starting server...\"}\n"},
      {"start from error", handleStart, ServiceStatus::Error, ServiceStatus::Starting,
       "Starting Garrowin server...", "{\"message\":\"Starting server...\"}\n"},
      {"stop from running", handleStop, ServiceStatus::Running, ServiceStatus::Stopping,
       "Stopping server...", "{\"message\":\"Stopping server...\"}\n"},
      {"restart from stopped", handleRestart, ServiceStatus::Stopped, ServiceStatus::Stopped,
       "Restarting server...", "{\"message\":\"Restarting server...\"}\n"},
      {"restart from starting", handleRestart, ServiceStatus::Starting, ServiceStatus::Starting,
       "Restarting server...", "{\"message\":\"Restarting server...\"}\n"},
  };
  for (const auto& c : cases) {
    garrowin::StatusRecordProbe::setStatus(*gui, c.before);
    // The log keeps growing from case to case, so its size before the call is also the index of
    // the first line the call adds.
    const std::size_t logged = messages().size();
    garrowin::http::Response res;
    {
      // Holding procMu keeps the procedure from running, so what the
      // handler itself did can be seen.
      garrowin::MutexLock lock(probe.procedures());
      res = call(c.handler);
      EXPECT_EQ(gui->getStatus(), c.after) << c.name;
      // The task already counts as running while it waits for the lock, which proves the handler
      // handed the work over instead of doing it.
      EXPECT_EQ(runningTasks(), 1u) << c.name;
    }
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(res.get("Content-Type"), "application/json") << c.name;
    const Lines log = messages();
    // More than, not exactly one more: with the lock released, the task may already have added
    // lines of its own after the handler's.
    ASSERT_GT(log.size(), logged) << c.name;
    EXPECT_EQ(log[logged], c.log) << c.name;
    // Must come after the lock's scope, since the task needs that lock to finish. Without this
    // wait, a late task could overwrite the status the next case sets, or make its task count 2.
    ASSERT_TRUE(waitIdlePassingTime()) << c.name;
  }
}

TEST_F(ControlEndpoints, ATaskThatCannotStartIsLoggedAndPutsTheStatusBack) {
  // The predicate answers true every time, so no thread can be started until it is taken away
  // again.
  threads.refuse([] { return true; });
  const struct {
    const char* name;
    Handler handler;
    // One status is enough here, because the expected status after the failure is the one before
    // it. Starting from Error and Stopping as well as Stopped shows that the earlier value is
    // restored, not a fixed one.
    ServiceStatus before;
  } cases[] = {
      {"start from stopped", handleStart, ServiceStatus::Stopped},
      {"start from error", handleStart, ServiceStatus::Error},
      {"start from stopping", handleStart, ServiceStatus::Stopping},
      {"stop from running", handleStop, ServiceStatus::Running},
      {"restart from running", handleRestart, ServiceStatus::Running},
      {"restart from stopped", handleRestart, ServiceStatus::Stopped},
  };
  for (const auto& c : cases) {
    garrowin::StatusRecordProbe::setStatus(*gui, c.before);
    const std::size_t logged = messages().size();
    auto res = call(c.handler);
    EXPECT_EQ(res.status, 503) << c.name;
    EXPECT_EQ(res.body, "Failed to start a background task: Resource temporarily unavailable\n")
        << c.name;
    EXPECT_EQ(gui->getStatus(), c.before) << c.name;
    EXPECT_EQ(runningTasks(), 0u) << c.name;
    const Lines log = messages();
    // Exactly two new lines: the usual action line, then the error. If 4 lines were logged before,
    // the size must be 6 and the error is at index 5. No task runs, so nothing else can add to the
    // log.
    ASSERT_EQ(log.size(), logged + 2) << c.name;
    EXPECT_EQ(log[logged + 1], "ERROR: Failed to start a background task: Resource temporarily unavailable")
        << c.name;
  }
  // Nothing is left in a state that refuses the next request.
  threads.refuse(nullptr);
  // The last case left Stopped behind already; setting it here keeps this check independent of the
  // order of the table.
  garrowin::StatusRecordProbe::setStatus(*gui, ServiceStatus::Stopped);
  EXPECT_EQ(call(handleStart).body, "{\"message\":\"Starting server...\"}\n");
  parts.tasks.waitIdle();
}

// The reply is sent before the binary is looked for, so a start that is bound to fail gets the
// same body as a good one. Only after the task ends does the status turn to Error.
TEST_F(ControlEndpoints, WorkWithoutABinaryShowsOnlyInTheLogAndStatus) {
  auto res = call(handleStart);
  EXPECT_EQ(res.body, "{\"message\":\"Starting server...\"}\n");
  parts.tasks.waitIdle();
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Error);

  // Switched on by hand because no server ran to do it; otherwise the check below that restart
  // clears it would pass without proving anything.
  garrowin::StatusRecordProbe::setDevMode(*gui, true);
  res = call(handleRestart);
  EXPECT_EQ(res.body, "{\"message\":\"Restarting server...\"}\n");
  ASSERT_TRUE(waitIdlePassingTime());
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Error);
  EXPECT_FALSE(gui->devModeOn());  // the restart's stop cleared it
  const std::string missing = "ERROR: Server binary not found at " + dir.file("garrowin");
  // Comparing the whole log also proves what is absent: the stop inside the restart adds no line
  // when nothing is running. The missing binary is told twice, once for each request.
  EXPECT_EQ(messages(), (Lines{"Starting Garrowin server...", missing, "Restarting server...",
                               missing}));
}

}  // namespace
