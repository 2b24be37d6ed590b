// Output capture through real pipes: what a child writes and what the log
// shows, the dev-mode flag, the readers' end, and a flooding child beside a
// responsive API.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "app/run.h"
#include "support/status_support.h"
#include "http/server.h"
#include "support/supervisor_support.h"

namespace {

using garrowin::ServiceStatus;
using garrowin::api::handleStart;
using garrowin::api::handleStop;
using testing_support::liveChildren;
using testing_support::Supervised;
using testing_support::waitFor;
using Lines = std::vector<std::string>;

// Runs scripted children under the real supervisor and compares what they write with what the log
// then holds. The tests install a script, start it through the API and wait for a log line, a
// marker file or idle tasks before they judge the result, because output reaches the log from
// tasks running beside the test. A check made right after the start would race with them.
class Capture : public Supervised {
 protected:
  // The child's lines in the log: everything but the supervision messages.
  Lines childLines() const {
    Lines out;
    for (const auto& m : messages()) {
      // The two fixed messages must match whole, while the PID varies and so only the prefix is
      // compared. A script that prints one of these texts would have its line dropped here.
      if (m == "Starting Garrowin server..." || m == "Server stopped" ||
          m.rfind("Server started (PID: ", 0) == 0)
        continue;
      out.push_back(m);
    }
    return out;
  }
};

TEST_F(Capture, WhatTheChildWritesIsWhatTheLogShows) {
  // The log cuts a long line into entries of 4096 bytes: 10000 = 4096 + 4096 + 1808.
  const std::string longLine(10000, 'x');
  // Trailing white space is expected to go, so "prompt> " is logged as "prompt>", and a line of
  // white space alone leaves no entry. The pauses force separate writes, which must still join
  // into one line.
  const struct {
    const char* name;
    Lines script;
    Lines lines;
    bool devMode;
  } cases[] = {
      {"CRLF lines", {"raw-out first\\r\\nsecond\\r\\n"}, {"first", "second"}, false},
      {"blank output", {"raw-out \\n\\n   \\n\\t\\r\\n", "raw-err  \\n"}, {}, false},
      {"DEV MODE on stderr", {"raw-err ready in DEV MODE\\n"}, {"ready in DEV MODE"}, true},
      {"lower case is not dev mode", {"raw-out running in dev mode\\n"},
       {"running in dev mode"}, false},
      {"DEV MODE split across writes", {"raw-out DEV ", "pause 20", "raw-out MODE\\n"},
       {"DEV MODE"}, true},
      {"a line split across writes", {"raw-out hello ", "pause 20", "raw-out world\\n"},
       {"hello world"}, false},
      {"a long line", {"raw-out " + longLine + "\\n"},
       {std::string(4096, 'x'), std::string(4096, 'x'), std::string(1808, 'x')}, false},
      {"a last line without line feed", {"raw-out prompt> "}, {"prompt>"}, false},
      {"bytes that are not UTF-8", {"raw-out caf\\xe9 \\xff\\n"}, {"caf\xe9 \xff"}, false},
  };
  installChild({"exit 0"});
  for (const auto& c : cases) {
    // Cleared by hand, so that a case expecting false does not depend on what a DEV MODE case
    // before it left behind.
    garrowin::StatusRecordProbe::setDevMode(*gui, false);
    Lines script = c.script;
    script.push_back("exit 0");
    testing_support::writeFile(gui->configPath, testing_support::script(script));
    // The log keeps growing from case to case; only the entries after this count belong to the
    // current child.
    const std::size_t before = childLines().size();
    call(handleStart);
    parts.tasks.waitIdle();  // the readers end with the child
    const Lines all = childLines();
    EXPECT_EQ(Lines(all.begin() + static_cast<long>(before), all.end()), c.lines) << c.name;
    EXPECT_EQ(gui->devModeOn(), c.devMode) << c.name;
    EXPECT_EQ(gui->getStatus(), ServiceStatus::Stopped) << c.name;
  }
}

// The child neither ends the line nor exits, so neither a line feed nor the end of the pipe can
// bring the text out.
TEST_F(Capture, APromptWithoutLineFeedShowsWhileTheChildRuns) {
  installChild({"on-int 0", "raw-out Password: ", "wait"});
  call(handleStart);
  EXPECT_TRUE(waitLogged("Password:"));
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Running);
}

TEST_F(Capture, ABurstKeepsTheNewest1000LinesInOrder) {
  installChild({"on-int 0", "count 1500", "wait"});
  call(handleStart);
  ASSERT_TRUE(waitLogged("line 1500"));
  const Lines log = messages();
  ASSERT_EQ(log.size(), 1000u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    ASSERT_EQ(log[i], "line " + std::to_string(501 + i));
  }
}

TEST_F(Capture, ReadersEndWithTheChildEvenIfAGrandchildHoldsThePipes) {
  installChild({"grandchild @/g", "out bye", "exit 0"});
  call(handleStart);
  const int grandchild = testing_support::waitPidFile(dir.file("g"));
  // The grandchild ignores the interrupt and holds the pipes for the rest of
  // the grace period; the readers have ended all the same, and only the
  // monitor and the sampler are left, waiting for the group.
  ASSERT_TRUE(waitLogged("Server stopped"));
  EXPECT_TRUE(waitFor([&] { return runningTasks() == 2; }));
  // With the grandchild still alive, the readers cannot have ended merely because the last writer
  // closed the pipes.
  EXPECT_FALSE(testing_support::processGone(grandchild));
  EXPECT_EQ(childLines(), (Lines{"bye"}));
  testing_support::killIfRunning(grandchild);
}

TEST_F(Capture, TheApiStaysResponsiveWhileTheChildFloods) {
  installChild({"on-int 0", "marker @/ready", "flood 0 100"});
  garrowin::http::ServerOptions options;
  // Port 0 lets the system pick a free port, so the real number is known only after listen().
  options.port = "0";
  garrowin::http::Server server(options, garrowin::buildHandler(*gui, parts, *supervisor));
  ASSERT_TRUE(server.listen().ok());
  std::thread serving([&] { (void)server.serve(); });
  const int port = server.port();

  auto start = testing_support::request(port, "POST", "/api/start");
  EXPECT_EQ(start.body, "{\"message\":\"Starting server...\"}\n");
  ASSERT_TRUE(waitMarker("ready"));
  // A full log means the requests below are answered while new lines keep displacing old ones.
  ASSERT_TRUE(waitFor([&] { return messages().size() == 1000; }));
  for (int i = 0; i < 20; ++i) {
    auto status = testing_support::request(port, "GET", "/api/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find("\"status\":\"running\""), std::string::npos) << status.body;
    auto logs = testing_support::request(port, "GET", "/api/logs");
    EXPECT_EQ(logs.status, 200);
    EXPECT_EQ(logs.body.rfind("{\"logs\":[", 0), 0u);
  }
  EXPECT_EQ(liveChildren("garrowin").size(), 1u);  // still flooding

  auto stop = testing_support::request(port, "POST", "/api/stop");
  EXPECT_EQ(stop.body, "{\"message\":\"Stopping server...\"}\n");
  // The reply to the stop comes before the child has ended, hence the waits for the status and
  // then for the tasks.
  EXPECT_TRUE(waitStatus(ServiceStatus::Stopped));
  parts.tasks.waitIdle();
  EXPECT_TRUE(liveChildren("garrowin").empty());
  // Closing comes before the join, so that serve() can return and its thread can finish.
  server.close();
  serving.join();
}

}  // namespace
