// The supervisor tells each supervision event once, in order, with the facts
// of its launch: a start and an operator's stop, then a crash of a changed
// configuration with keep running on (crashed, config_failed, restarting,
// and the restart's start), and a start that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "manager/supervision_event.h"
#include "support/supervisor_support.h"

namespace {

using garrowin::ServiceStatus;
using garrowin::SupervisionEvent;
using garrowin::api::handleStart;
using garrowin::api::handleStop;
using testing_support::waitFor;
using Kind = SupervisionEvent::Kind;

class SupervisionEvents : public testing_support::Supervised {
 protected:
  SupervisionEvents()
      : Supervised([this](garrowin::GUI& g, garrowin::SharedParts& p) {
          garrowin::Supervisor::Dependencies deps = testing_support::unprobedDependenciesOn(g, p, clock);
          deps.events = &p.events;
          return deps;
        }) {}

  std::vector<SupervisionEvent> told() { return parts.events.after(0); }
  bool waitTold(std::size_t n) {
    return waitFor([&] { return told().size() >= n; });
  }

  struct Expected {
    Kind kind;
    ServiceStatus status;
    int pid;
    std::string exit;
    std::string message;
  };
  void expectTold(const std::vector<Expected>& expected) {
    const std::vector<SupervisionEvent> events = told();
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(events[i].message);
      EXPECT_EQ(events[i].id, i + 1);
      EXPECT_EQ(eventKindName(events[i].kind), std::string(eventKindName(expected[i].kind)));
      EXPECT_EQ(statusText(events[i].status), std::string(statusText(expected[i].status)));
      EXPECT_EQ(events[i].pid, expected[i].pid);
      EXPECT_EQ(events[i].exit, expected[i].exit);
      EXPECT_EQ(events[i].message, expected[i].message);
      EXPECT_FALSE(events[i].afterHang);
      // Each event's line is in the log.
      EXPECT_TRUE(logged(expected[i].message));
    }
  }
};

TEST_F(SupervisionEvents, AStopAndACrashOfAChangedConfigurationAreToldInOrder) {
  installChild({"wait"});
  ASSERT_EQ(call(handleStart).status, 200);
  ASSERT_TRUE(waitStatus(ServiceStatus::Running));
  const int first = childPid();
  ASSERT_EQ(call(handleStop).status, 200);
  ASSERT_TRUE(waitTold(2));

  // The text that ran well changes, and the next launch fails at once.
  testing_support::writeFile(gui->configPath, testing_support::script({"exit 3"}));
  supervisor->restartPolicy().setKeepRunning(true);
  ASSERT_EQ(call(handleStart).status, 200);
  ASSERT_TRUE(waitTold(6));
  const int second = told()[2].pid;
  // Still pending: the restart waits for the back-off's second.
  EXPECT_EQ(told().size(), 6u);
  // The restart runs and stays: a third crash would tell more events
  // while the list below is read.
  testing_support::writeFile(gui->configPath, testing_support::script({"wait"}));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitTold(7));
  const int third = told()[6].pid;
  EXPECT_NE(second, first);
  EXPECT_NE(third, second);
  const std::string interrupted = "terminated by signal 2 (Interrupt)";
  expectTold({
      {Kind::Started, ServiceStatus::Running, first, "", started(first)},
      {Kind::Stopped, ServiceStatus::Stopped, first, interrupted, "Server exited with error: " + interrupted},
      {Kind::Started, ServiceStatus::Running, second, "", started(second)},
      {Kind::Crashed, ServiceStatus::Stopped, second, "exit status 3", "Server exited with error: exit status 3"},
      {Kind::ConfigFailed, ServiceStatus::Stopped, second, "exit status 3",
       "Server failed with a configuration changed since it last ran well"},
      {Kind::Restarting, ServiceStatus::Stopped, second, "exit status 3", "Restarting automatically in 1 s (attempt 1)"},
      {Kind::Started, ServiceStatus::Running, third, "", started(third)},
  });
  supervisor->restartPolicy().setKeepRunning(false);
}

TEST_F(SupervisionEvents, ACleanExitIsExitedAndAMissingProgramCrashed) {
  installChild({"exit 0"});
  ASSERT_EQ(call(handleStart).status, 200);
  ASSERT_TRUE(waitTold(2));
  const int pid = told()[0].pid;
  ::unlink(dir.file("garrowin").c_str());
  ASSERT_TRUE(waitStatus(ServiceStatus::Stopped));
  ASSERT_EQ(call(handleStart).status, 200);
  ASSERT_TRUE(waitTold(3));
  const std::string missing = "ERROR: Server binary not found at " + dir.file("garrowin");
  expectTold({
      {Kind::Started, ServiceStatus::Running, pid, "", started(pid)},
      {Kind::Exited, ServiceStatus::Stopped, pid, "exit status 0", "Server stopped"},
      {Kind::Crashed, ServiceStatus::Error, 0, "", missing},
  });
}

}  // namespace
