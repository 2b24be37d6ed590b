// The real binary with --on-event: a recording command hears of a start, an
// operator's stop and a crash (exit 3), in order and with their facts; a
// command that holds on delays no start or stop and loses no event; the
// commands' results are in /metrics.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/child_support.h"
#include "support/manager_process.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

bool statusIs(const std::string& status) {
  return request(9090, "GET", "/api/status").body.find("\"status\":\"" + status + "\"") != std::string::npos;
}

std::string pidNow() {
  const std::string body = request(9090, "GET", "/api/status").body;
  const std::size_t at = body.find("\"pid\":");
  return at == std::string::npos ? "" : body.substr(at + 6, body.find_first_of(",}", at) - at - 6);
}

class EventCommandRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::symlink(scriptedChild().c_str(), dir.file("garrowin").c_str()), 0);
    writeFile(dir.file("config.yaml"), script({"out hello", "wait"}));
  }
  void startManager(const std::string& onEvent) {
    manager.arguments({"--no-browser", "--on-event", onEvent});
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(manager.waitForPort()) << manager.err();
  }
  bool recorded(std::size_t n) {
    return waitFor([&] { return linesOf(readFile(record)).size() >= n; });
  }

  TempDir dir;
  std::string record = dir.file("events.txt");
  ManagerProcess manager{dir.path(), "/usr/bin:/bin"};
};

TEST_F(EventCommandRun, StartStopAndCrashAreToldInOrderWithTheirFacts) {
  startManager("printf '%s|%s|%s|%s|%s\\n' \"$GARROWIN_EVENT\" \"$GARROWIN_STATUS\" \"$GARROWIN_PID\" "
               "\"$GARROWIN_EXIT\" \"$GARROWIN_MESSAGE\" >> " + record);
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  ASSERT_TRUE(waitFor([] { return statusIs("running"); }));
  const std::string first = pidNow();
  ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
  ASSERT_TRUE(waitFor([] { return statusIs("stopped"); }));

  // The operator's stop made the first configuration good, so the quick
  // failure with a changed one is told as such, after the crash.
  writeFile(dir.file("config.yaml"), script({"exit 3"}));
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  ASSERT_TRUE(recorded(5)) << readFile(record);
  const std::vector<std::string> lines = linesOf(readFile(record));
  ASSERT_EQ(lines.size(), 5u) << readFile(record);
  EXPECT_EQ(lines[0], "started|running|" + first + "||Server started (PID: " + first + ")");
  EXPECT_EQ(lines[1], "stopped|stopped|" + first + "|terminated by signal 2 (Interrupt)|"
                      "Server exited with error: terminated by signal 2 (Interrupt)");
  const std::string second = lines[2].substr(lines[2].rfind(' ') + 1, lines[2].size() - lines[2].rfind(' ') - 2);
  EXPECT_EQ(lines[2], "started|running|" + second + "||Server started (PID: " + second + ")");
  EXPECT_EQ(lines[3], "crashed|stopped|" + second + "|exit status 3|Server exited with error: exit status 3");
  EXPECT_EQ(lines[4], "config_failed|stopped|" + second +
                          "|exit status 3|Server failed with a configuration changed since it last ran well");

  EXPECT_TRUE(waitFor([] {
    return request(9090, "GET", "/metrics").body.find("garrowin_event_commands_total{result=\"ok\"} 5") !=
           std::string::npos;
  })) << request(9090, "GET", "/metrics").body;
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
}

TEST_F(EventCommandRun, ACommandThatHoldsOnDelaysNoStartOrStopAndLosesNoEvent) {
  // Each run waits until the test lets it go (as a slow mail server would),
  // so the start and the stop below are done while the first one waits.
  const std::string gate = dir.file("gate");
  startManager("while [ ! -e " + gate + " ]; do sleep 0.05; done; echo \"$GARROWIN_EVENT\" >> " + record);
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  ASSERT_TRUE(waitFor([] { return statusIs("running"); }));
  ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
  ASSERT_TRUE(waitFor([] { return statusIs("stopped"); }));
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  ASSERT_TRUE(waitFor([] { return statusIs("running"); }));
  EXPECT_FALSE(fileExists(record));

  writeFile(gate, "");
  ASSERT_TRUE(recorded(3));
  EXPECT_EQ(linesOf(readFile(record)), (std::vector<std::string>{"started", "stopped", "started"}));
  // The manager's end is told too, before it exits.
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
  EXPECT_EQ(linesOf(readFile(record)), (std::vector<std::string>{"started", "stopped", "started", "stopped"}));
}

TEST_F(EventCommandRun, TheCommandsOutputIsInTheLog) {
  startManager("echo \"heard $GARROWIN_EVENT\"; echo oops >&2; exit 4");
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  EXPECT_TRUE(waitFor([] {
    const std::string log = request(9090, "GET", "/api/logs").body;
    return log.find("[on-event] heard started") != std::string::npos &&
           log.find("[on-event] oops") != std::string::npos &&
           log.find("Event command (started) failed: exit status 4") != std::string::npos;
  })) << request(9090, "GET", "/api/logs").body;
  EXPECT_TRUE(waitFor([] {
    return request(9090, "GET", "/metrics").body.find("garrowin_event_commands_total{result=\"failed\"} 1") !=
           std::string::npos;
  }));
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
}

}  // namespace
