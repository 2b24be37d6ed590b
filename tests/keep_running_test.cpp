// The keep-running policy with real children and a manual clock: the
// back-off's steps, the ends that are never restarted, the requests that
// cancel a waiting restart, and the /api/supervision replies.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/live_server.h"
#include "support/supervisor_support.h"

namespace {

using garrowin::ServiceStatus;
using garrowin::api::handleRestart;
using garrowin::api::handleStart;
using garrowin::api::handleStop;
using garrowin::api::handleSupervision;
using testing_support::liveChildren;
using testing_support::waitFor;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

// Tests run real child processes, but the policy's time moves only when a test advances the manual
// clock. So each check first waits for the processes to reach a state, then moves the clock by an
// exact amount and looks at the policy's snapshot.
class KeepRunning : public testing_support::Supervised {
 protected:
  void advance(milliseconds d) { clock.advance(d); }

  garrowin::RestartPolicy::Snapshot snap() { return supervisor->restartPolicy().snapshot(); }

  // The comparison can be exact because the clock stands still between advances: a restart just
  // scheduled has its whole delay left. With no restart waiting the value is empty and equals no
  // delay.
  bool waitPending(milliseconds left) {
    return waitFor([&] { return snap().nextRestartIn == left; });
  }
  // The count can rise while the launch is still under way, so the status must have left Starting
  // as well. It need not be Running: a child that crashes at once may have ended already.
  bool waitRestarts(int n) {
    return waitFor([&] { return snap().restarts == n && gui->getStatus() != ServiceStatus::Starting; });
  }
  // Every task has ended: no child, no monitor, no waiting restart.
  bool waitQuiet() {
    return waitFor([&] { return runningTasks() == 0; });
  }

  // rfind from position 0 matches only at the start of a message. The count covers the log of the
  // whole test, so loops over several cases compare it with a count taken earlier.
  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& m : messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }

  // Calls the handler directly, without a socket, so neither the routing nor the cross-site rule
  // takes part here.
  garrowin::http::Response supervision(const std::string& method, const std::string& body = "") {
    garrowin::http::Request req;
    req.method = method;
    req.target = req.path = "/api/supervision";
    req.body = body;
    garrowin::http::Response res;
    handleSupervision(*gui, *supervisor, req, res);
    return res;
  }

  // Installs the child afresh with another script.
  void replaceChild(const Lines& lines) {
    ::unlink(gui->configPath.c_str());
    ::unlink(dir.file("garrowin").c_str());
    // The results of the unlinks are ignored, so this also works in the first round, when no child
    // has been installed yet.
    installChild(lines);
  }

  // A crashing child with the switch on, started by the operator, whose
  // first restart now waits.
  void crashWithRestartPending() {
    // The switch goes on before the start, so the exit with status 3 finds it on and schedules the
    // first restart, 1 s away.
    installChild({"exit 3"});
    supervisor->restartPolicy().setKeepRunning(true);
    call(handleStart);
    ASSERT_TRUE(waitPending(seconds(1)));
  }
};

TEST_F(KeepRunning, BackOffDoublesToAMinuteAndStartsOverAfterAHealthyRun) {
  crashWithRestartPending();
  // The delay doubles from 1 s to 32 s; the next would be 64 s and is held at 60. The second 60
  // shows that it stays there.
  const int steps[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int k = 1; k <= 8; ++k) {
    const milliseconds delay = seconds(steps[k - 1]);
    ASSERT_TRUE(waitPending(delay)) << k;
    // The monitor logs the wait right after the policy has scheduled it.
    const std::string waiting =
        "Restarting automatically in " + std::to_string(steps[k - 1]) + " s (attempt " + std::to_string(k) + ")";
    EXPECT_TRUE(waitFor([&] { return messages().back() == waiting; })) << messages().back();
    // Stops one millisecond short to show that the restart does not come early. For k = 3 the
    // delay is 4 s: after 3999 ms the count is still 2, and the last millisecond makes it 3.
    advance(delay - milliseconds(1));
    EXPECT_EQ(snap().nextRestartIn, milliseconds(1));
    EXPECT_EQ(snap().restarts, k - 1);
    // The script is swapped while the eighth restart still waits, so the child which that restart
    // launches already runs the new one.
    if (k == 8) {
      // The next child lives until it is killed, after a minute of clock.
      testing_support::writeFile(gui->configPath,
                                 testing_support::script({"marker " + dir.file("up"), "wait"}));
    }
    advance(milliseconds(1));
    ASSERT_TRUE(waitRestarts(k)) << k;
  }
  ASSERT_TRUE(waitMarker("up"));
  // The child runs before the start has moved the status.
  ASSERT_TRUE(waitStatus(ServiceStatus::Running));
  // The minute must pass while the child is up: it is this run that takes the back-off from 60 s
  // to 1 s again.
  advance(seconds(60));
  const int pid = childPid();
  // The signal comes from the test and not through a stop request, so the policy takes the end for
  // a crash and restarts.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitPending(seconds(1)));
  ASSERT_TRUE(waitFor([&] { return messages().back() == "Restarting automatically in 1 s (attempt 1)"; }));
  const Lines log = messages();
  const Lines tail(log.end() - 5, log.end());
  EXPECT_EQ(tail, (Lines{"Restarting automatically in 60 s (attempt 8)", "Starting Garrowin server...",
                         started(pid), "Server exited with error: terminated by signal 9 (Killed)",
                         "Restarting automatically in 1 s (attempt 1)"}));
  EXPECT_EQ(count("Server started (PID: "), 9);  // the operator's start and eight restarts
}

// The stop and restart cases end with exit status 3, the same kind of end that is restarted after
// a crash. What differs is that the operator asked for it.
TEST_F(KeepRunning, CleanExitsStopsAndRestartsByTheOperatorAreNeverRestarted) {
  const struct {
    const char* name;
    Lines child;
    Handler request;  // after the child has started; none: it ends by itself
    const char* exitLine;
  } cases[] = {
      {"clean exit", {"marker @/up", "exit 0"}, nullptr, "Server stopped"},
      {"stop", {"on-int 3", "marker @/up", "wait"}, handleStop, "Server exited with error: exit status 3"},
      {"restart", {"on-int 3", "marker @/up", "wait"}, handleRestart,
       "Server exited with error: exit status 3"},
  };
  supervisor->restartPolicy().setKeepRunning(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replaceChild(c.child);
    // The log carries over from case to case, and the restart case waits for the same line the
    // stop case has already left there. Only a count above this one proves a new exit.
    const int exits = count(c.exitLine);
    call(handleStart);
    ASSERT_TRUE(waitMarker("up"));
    if (c.request) {
      ASSERT_TRUE(waitStatus(ServiceStatus::Running));
      call(c.request);
    }
    ASSERT_TRUE(waitFor([&] { return count(c.exitLine) == exits + 1; }));
    if (c.request == handleRestart) {
      // The operator's restart starts one child after its pause; the
      // operator stops it.
      ASSERT_TRUE(passTimeUntil([&] { return testing_support::fileExists(dir.file("up")); }));
      ASSERT_TRUE(waitMarker("up"));
      ASSERT_TRUE(waitStatus(ServiceStatus::Running));
      // The new child waits for a signal too; without this stop a task would stay alive and
      // waitQuiet would time out.
      call(handleStop);
    }
    // Twice the longest back-off, so a restart wrongly scheduled would have come due by now.
    advance(seconds(120));
    ASSERT_TRUE(waitQuiet());
    EXPECT_EQ(count("Restarting automatically"), 0);
    EXPECT_FALSE(snap().nextRestartIn);
    // The count holds automatic restarts only; the one the operator asked for leaves it at 0.
    EXPECT_EQ(snap().restarts, 0);
    EXPECT_EQ(gui->getStatus(), ServiceStatus::Stopped);
  }
}

TEST_F(KeepRunning, ARequestTheSwitchOrTheShutdownCancelsAWaitingRestart) {
  const struct {
    const char* name;
    std::function<void()> cancel;
  } cases[] = {
      {"stop",
       [this] { EXPECT_EQ(call(handleStop).body, "{\"message\":\"Stopping server...\"}\n"); }},
      {"switch off",
       [this] { EXPECT_EQ(supervision("POST", R"({"keep_running":false})").status, 200); }},
      {"shutdown", [this] { supervisor->shutdown(); }},  // last: nothing starts after it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int starts = count("Server started (PID: ");
    replaceChild({"exit 3"});
    // Set in every round, because the switch-off case leaves it off for the next one.
    supervisor->restartPolicy().setKeepRunning(true);
    call(handleStart);
    ASSERT_TRUE(waitPending(seconds(1)));
    c.cancel();
    // Checked without waiting: the restart must be gone by the time the cancelling call returns.
    EXPECT_FALSE(snap().nextRestartIn);
    advance(seconds(120));
    ASSERT_TRUE(waitQuiet());
    EXPECT_EQ(count("Server started (PID: "), starts + 1);
    EXPECT_EQ(gui->getStatus(), ServiceStatus::Stopped);
    EXPECT_TRUE(liveChildren("garrowin").empty());
  }
}

TEST_F(KeepRunning, AStartRequestDuringTheWaitLaunchesOneChildAndTheBackOffStartsOver) {
  crashWithRestartPending();
  // Lets the back-off reach its second step first. Otherwise a wait of 1 s after the operator's
  // start would not show that it began again.
  advance(seconds(1));
  ASSERT_TRUE(waitPending(seconds(2)));
  call(handleStart);
  // The operator's child crashes too; its restart is the first again.
  ASSERT_TRUE(waitFor([&] { return count("Server started (PID: ") == 3; }));
  ASSERT_TRUE(waitPending(seconds(1)));
  EXPECT_TRUE(waitFor([&] { return messages().back() == "Restarting automatically in 1 s (attempt 1)"; }));
  // The total keeps the earlier automatic restart, although the attempt number in the log is back
  // at 1.
  EXPECT_EQ(snap().restarts, 1);
  advance(seconds(60));  // the cancelled wait would have been due long ago
  ASSERT_TRUE(waitRestarts(2));
  // Two starts by the operator and two automatic ones; a fifth would come from the cancelled 2 s
  // wait.
  EXPECT_EQ(count("Server started (PID: "), 4);
}

TEST_F(KeepRunning, TheReplyTellsTheSwitchTheLaunchTheExitAndTheWait) {
  auto res = supervision("GET");
  EXPECT_EQ(res.status, 200);
  // Before the first launch the reply leaves out the start time, the last exit and the wait
  // instead of sending them empty.
  EXPECT_EQ(res.body, "{\"keep_running\":false,\"restarts\":0,\"web_ui\":{\"state\":\"unknown\"}}\n");
  EXPECT_EQ(res.get("Content-Type"), "application/json");

  // No body, broken JSON, values that are not objects, a missing key, and a key whose value is not
  // a boolean.
  const std::string bad[] = {"", "{", "[]", "true", "{}", R"({"keep_running":1})",
                             R"({"keep_running":"true"})", R"({"keep_running":null})"};
  for (const auto& body : bad) {
    res = supervision("POST", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_FALSE(res.body.empty());
  }
  EXPECT_EQ(supervision("PUT").status, 405);
  EXPECT_FALSE(snap().keepRunning);
  // The refused requests must leave no line either, which lets the check below expect the whole
  // log to be one line.
  EXPECT_TRUE(messages().empty());

  res = supervision("POST", R"({"keep_running":true})");
  EXPECT_EQ(res.body, "{\"keep_running\":true,\"restarts\":0,\"web_ui\":{\"state\":\"unknown\"}}\n");
  EXPECT_EQ(messages(), Lines{"Keep running: on"});
  supervisor->restartPolicy().setKeepRunning(false);

  crashWithRestartPending();
  // The times differ from run to run, so only their form is checked: date, time and a numeric
  // offset from UTC.
  const std::string stamp = R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")";
  EXPECT_TRUE(std::regex_match(
      supervision("GET").body,
      std::regex(R"(\{"keep_running":true,"restarts":0,"started_at":)" + stamp +
                 R"(,"last_exit":\{"description":"exit status 3","at":)" + stamp +
                 R"(\},"next_restart_in_ms":1000,"web_ui":\{"state":"unknown"\}\}\n)")))
      << supervision("GET").body;
}

// The route and the cross-site rule, through a real socket.
TEST(SupervisionRoute, PostsFromAnotherSiteAreRefused) {
  testing_support::LiveServer live;
  const std::string port = std::to_string(live.port);
  // Written out by hand to set an Origin that differs from the Host. The Content-Length must match
  // the body, which is 21 bytes.
  auto reply = testing_support::sendRaw(
      live.port, "POST /api/supervision HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                     "\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\n"
                     "Content-Length: 21\r\nConnection: close\r\n\r\n{\"keep_running\":true}");
  EXPECT_EQ(reply.status, 403);
  EXPECT_FALSE(live.supervisor->restartPolicy().snapshot().keepRunning);
  // The same body is now accepted, so it was not the body that caused the 403.
  reply = live.post("/api/supervision", R"({"keep_running":true})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"keep_running\":true,\"restarts\":0,\"web_ui\":{\"state\":\"unknown\"}}\n");
  EXPECT_TRUE(live.supervisor->restartPolicy().snapshot().keepRunning);
}

}  // namespace
